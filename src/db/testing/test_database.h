#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace botshelf::db::testing {

// A fresh database with the store's schema, for tests. It is made on the server that the
// PG* environment names (pg_virtualenv sets it), under a name no other test uses, and
// dropped again, with any connections still open to it, when the object goes away.
class TestDatabase {
 public:
  static errors::Result<std::unique_ptr<TestDatabase>> Create();
  ~TestDatabase();

  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  // A postgresql:// URL naming the server's host, port and user from the environment and this
  // database. The password is left to PGPASSWORD (or ~/.pgpass), as for every PG* client.
  const std::string& URL() const { return url_; }

  // Runs SQL (one or more statements) over a connection of its own; for setting up and
  // inspecting data in tests.
  errors::Status Exec(std::string_view sql) const;
  // The first column of the first row as text ("" for NULL), or an error when there is no row.
  errors::Result<std::string> QueryValue(std::string_view sql) const;

 private:
  TestDatabase(std::string name, std::string url) : name_(std::move(name)), url_(std::move(url)) {}
  std::string name_;
  std::string url_;
};

// Where db/schema.sql is: under BOTSHELF_SOURCE_DIR when that is set, else in the source tree
// this library was built from.
std::string SchemaPath();

}  // namespace botshelf::db::testing
