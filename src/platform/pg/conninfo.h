#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace botshelf::pg {

// A connection string taken apart: the libpq settings it names (keyword, value) and the
// pool's own settings, which libpq never sees.
struct ConnConfig {
  std::vector<std::pair<std::string, std::string>> options;
  std::optional<int> max_conns;  // pool_max_conns
};

// Parses a postgres:// or postgresql:// URI or a key=value string the way libpq does, after
// taking pool_max_conns out of it, and refuses the values libpq would refuse only when it
// connects (a port that is no number, an sslmode it does not know, ...), so that no
// connection could ever be opened with them. Nothing is filled in from the environment here;
// that happens when a connection is opened. Error texts never contain the password.
errors::Result<ConnConfig> ParseConnString(std::string_view conn);

// An integer option's value as libpq reads it, strtol's way (blanks around it and a sign
// allowed, the whole of it within int); nullopt when it is none.
std::optional<int> ParseIntOption(std::string_view value);

}  // namespace botshelf::pg
