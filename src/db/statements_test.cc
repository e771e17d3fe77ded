#include "db/statements.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The load benchmarks measure the server against pgbench running "the same statements"; this
// keeps the copies in their scripts the same as the server's texts.

namespace botshelf::db::sql {
namespace {

// The statements of a pgbench script, each as the server would send it: the comment lines
// before its "-- name:" line and the \set lines left out, pgbench's variables written as the
// server's placeholders, and the ";" lines between statements taken away.
std::vector<std::string> Statements(const std::string& file,
                                    const std::vector<std::pair<std::string, std::string>>& vars) {
  std::ifstream in(std::string(BOTSHELF_BENCH_LOAD_DIR) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("-- name:")) {
      out.emplace_back();
    } else if (out.empty() || line.starts_with("\\set") || line == ";") {
      continue;
    }
    for (const auto& [from, to] : vars) {
      for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at)) {
        line.replace(at, from.size(), to);
        at += to.size();
      }
    }
    out.back() += line + "\n";
  }
  return out;
}

TEST(BenchScripts, RunTheServersStatements) {
  EXPECT_EQ(Statements("getbot.pgbench", {{":id", "$1"}}),
            std::vector<std::string>{std::string(kGetBot)});
  EXPECT_EQ(Statements("search.pgbench",
                       {{":status", "$1"}, {":q", "$2"}, {":limit", "$3"}, {":offset", "$4"}}),
            (std::vector<std::string>{std::string(kCountBotsByUsername),
                                      std::string(kListBotsByStatus)}));
}

}  // namespace
}  // namespace botshelf::db::sql
