#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

// Reads files of KEY=value lines into the process environment.
//
// Blank lines and lines starting with '#' are skipped; keys and values are trimmed of Unicode
// white space; a value in single quotes is taken literally, one in double quotes resolves
// \" \\ \n \r \t; an unquoted value ends at its first '#'. There is no `export`, no variable
// expansion and no multi-line value.
namespace botshelf::env::dotenv {

// The longest line accepted, not counting its line feed.
inline constexpr size_t kMaxLineBytes = 65535;

// Reads the files in order (".env" when none are named); a later key replaces an earlier one.
// Returns the first error met. The environment is not touched.
errors::Result<std::map<std::string, std::string>> Parse(
    const std::vector<std::string>& files = {});

// Parse, then set every pair in the process environment, replacing existing values. Nothing is
// set unless every file parsed.
errors::Status Load(const std::vector<std::string>& files = {});

}  // namespace botshelf::env::dotenv
