#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "env/env.h"
#include "platform/errors/errors.h"

// The server's configuration, read once at start-up from the environment (seeded from .env)
// and read-only afterwards. ClientSecret and PasetoKey are secrets: never log them.
namespace botshelf::config {

struct DatabaseConfig {
  std::string RedisURL;
  std::string PostgresURL;
  static std::span<const env::Field> EnvFields();
};

struct ServerConfig {
  int64_t Port = 0;
  std::string Address;
  int64_t Threads = 0;  // serving threads; 0 is one per hardware thread
  static std::span<const env::Field> EnvFields();
};

struct DiscordConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURI;
  std::string APIBase;
  static std::span<const env::Field> EnvFields();
};

struct AuthConfig {
  std::string PasetoKey;
  std::string AdminIDs;
  static std::span<const env::Field> EnvFields();
};

struct Config {
  DatabaseConfig Database;
  ServerConfig Server;
  DiscordConfig Discord;
  AuthConfig Auth;
  static std::span<const env::Field> EnvFields();
};

// Sets the pairs of .env in the working directory in the process environment.
errors::Status ReadDotenv();
// ReadDotenv, or the error's text on standard error and exit status 2. Runs first at start-up.
void LoadDotenv();

// A Config filled from the environment; the error lists every problem at once.
errors::Result<Config> ReadConfig();
// ReadConfig, or the loader's message on standard error and exit status 2.
Config LoadConfig();

}  // namespace botshelf::config
