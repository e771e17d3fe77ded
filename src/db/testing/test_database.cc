#include "db/testing/test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace botshelf::db::testing {

namespace {

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFree>;
struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

std::string Trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// `dbname` empty: the environment's database (PGDATABASE), where databases are made and dropped.
errors::Result<ConnPtr> Connect(const std::string& dbname) {
  const char* keys[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {dbname.empty() ? nullptr : dbname.c_str(), "botshelf-test", nullptr};
  ConnPtr c(PQconnectdbParams(keys, values, 0));
  if (!c) return errors::Fail("test database: out of memory");
  if (PQstatus(c.get()) != CONNECTION_OK) {
    return errors::Fail("test database: cannot connect: " + Trimmed(PQerrorMessage(c.get())));
  }
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

errors::Result<ResultPtr> Run(PGconn* c, std::string_view sql) {
  ResultPtr r(PQexec(c, std::string(sql).c_str()));
  ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    return errors::Fail("test database: " + Trimmed(PQerrorMessage(c)));
  }
  return r;
}

std::string PercentEncode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  std::ostringstream name;
  name << "botshelf_test_" << ::getpid() << "_" << counter++ << "_" << std::hex << rd();
  return name.str();
}

}  // namespace

std::string SchemaPath() {
  if (const char* dir = std::getenv("BOTSHELF_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/db/schema.sql";
  }
  return BOTSHELF_DEFAULT_SCHEMA_PATH;
}

errors::Result<std::unique_ptr<TestDatabase>> TestDatabase::Create() {
  std::ifstream in(SchemaPath());
  if (!in) return errors::Fail("test database: cannot read " + SchemaPath());
  std::stringstream schema;
  schema << in.rdbuf();

  auto admin = Connect("");
  if (!admin) return errors::Fail(admin.error());
  std::string name = UniqueName();
  if (auto r = Run(admin->get(), "CREATE DATABASE " + name); !r) return errors::Fail(r.error());

  std::string url = "postgresql:///" + name;
  char sep = '?';
  for (const auto& [param, var] :
       {std::pair{"host", "PGHOST"}, {"port", "PGPORT"}, {"user", "PGUSER"}}) {
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
      url += sep;
      url += param;
      url += '=';
      url += PercentEncode(v);
      sep = '&';
    }
  }
  std::unique_ptr<TestDatabase> db(new TestDatabase(name, url));
  // The fixtures hold text beyond ASCII, and a server whose locale is unset makes SQL_ASCII
  // databases, which take bytes that UTF8 refuses: say so rather than fail further on.
  if (auto st = db->Exec(
          "DO $$ BEGIN IF getdatabaseencoding() <> 'UTF8' THEN RAISE EXCEPTION "
          "'the tests need a UTF8 database, and this server makes % ones (initdb -E UTF8)', "
          "getdatabaseencoding(); END IF; END $$");
      !st) {
    return errors::Fail(st.error());
  }
  if (auto st = db->Exec(schema.str()); !st) {
    return errors::Fail(errors::Wrap("applying the schema", st.error()));
  }
  return db;
}

TestDatabase::~TestDatabase() {
  auto admin = Connect("");
  if (admin) (void)Run(admin->get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

errors::Status TestDatabase::Exec(std::string_view sql) const {
  auto c = Connect(name_);
  if (!c) return errors::Fail(c.error());
  if (auto r = Run(c->get(), sql); !r) return errors::Fail(r.error());
  return {};
}

errors::Result<std::string> TestDatabase::QueryValue(std::string_view sql) const {
  auto c = Connect(name_);
  if (!c) return errors::Fail(c.error());
  auto r = Run(c->get(), sql);
  if (!r) return errors::Fail(r.error());
  if (PQntuples(r->get()) == 0 || PQnfields(r->get()) == 0) {
    return errors::Fail("test database: no rows");
  }
  return std::string(PQgetvalue(r->get(), 0, 0));
}

}  // namespace botshelf::db::testing
