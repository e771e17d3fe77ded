/*
 * Maps environment variables onto the nested Config structs, and offers both reading .env and
 * filling a Config in two forms: one returns the error, the other prints it and exits. Each
 * EnvFields table ties a member to a variable name and its options. LoadDotenv has to run before
 * LoadConfig, because the loader reads the environment that .env changes.
 */
#include "config/config.h"

#include <cstdio>
#include <cstdlib>

#include "env/dotenv/dotenv.h"

namespace botshelf::config {

namespace {

// Leaves through std::exit, so exit handlers still run, unlike std::abort.
[[noreturn]] void Abort(const errors::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::exit(2);
}

}  // namespace

std::span<const env::Field> DatabaseConfig::EnvFields() {
  // Static because the returned span points into the table and has to outlive the call.
  static const env::Field fields[] = {
      env::Var<&DatabaseConfig::RedisURL>("RedisURL", "REDIS_URL"),
      env::Var<&DatabaseConfig::PostgresURL>("PostgresURL", "POSTGRES_URL,required"),
  };
  return fields;
}

std::span<const env::Field> ServerConfig::EnvFields() {
  static const env::Field fields[] = {
      env::Var<&ServerConfig::Port>("Port", "PORT,default=8080"),
      env::Var<&ServerConfig::Address>("Address", "ADDRESS,default=127.0.0.1"),
      env::Var<&ServerConfig::Threads>("Threads", "THREADS,default=0"),
  };
  return fields;
}

std::span<const env::Field> DiscordConfig::EnvFields() {
  static const env::Field fields[] = {
      env::Var<&DiscordConfig::ClientID>("ClientID", "CLIENT_ID,required"),
      env::Var<&DiscordConfig::ClientSecret>("ClientSecret", "CLIENT_SECRET,required"),
      env::Var<&DiscordConfig::RedirectURI>(
          "RedirectURI", "REDIRECT_URI,default=http://localhost:8080/auth/callback"),
      env::Var<&DiscordConfig::APIBase>("APIBase", "API_BASE,default=https://discord.com/api/v10"),
  };
  return fields;
}

std::span<const env::Field> AuthConfig::EnvFields() {
  static const env::Field fields[] = {
      env::Var<&AuthConfig::PasetoKey>("PasetoKey", "PASETO_KEY,required"),
      env::Var<&AuthConfig::AdminIDs>("AdminIDs", "ADMIN_IDS"),
  };
  return fields;
}

// A section's text is a prefix for the names in its own table: "SERVER_" and "PORT" give
// SERVER_PORT.
std::span<const env::Field> Config::EnvFields() {
  static const env::Field fields[] = {
      env::Var<&Config::Database>("Database", "DATABASE_"),
      env::Var<&Config::Server>("Server", "SERVER_"),
      env::Var<&Config::Discord>("Discord", "DISCORD_"),
      env::Var<&Config::Auth>("Auth", "AUTH_"),
  };
  return fields;
}

errors::Status ReadDotenv() { return env::dotenv::Load(); }

void LoadDotenv() {
  if (auto st = ReadDotenv(); !st) Abort(st.error());
}

errors::Result<Config> ReadConfig() {
  Config cfg;
  if (auto st = env::Load(cfg); !st) return std::unexpected(st.error());
  return cfg;
}

Config LoadConfig() {
  auto cfg = ReadConfig();
  if (!cfg) Abort(cfg.error());
  // Abort does not return, so cfg holds a value here.
  return *std::move(cfg);
}

}  // namespace botshelf::config
