/*
 * Times issuing a token, verifying a good one, rejecting an altered one and parsing a key from
 * hex. Tokens to verify are made before the timed loop, so just the call under test is measured.
 * Where a result is checked, the wrong outcome aborts the run instead of timing the wrong path.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "token/token.h"

namespace botshelf::token {
namespace {

// Parsed on the first call and shared; a static local is initialised safely even when the threaded
// benchmark's threads arrive together.
const Key& BenchKey() {
  static const Key key =
      *KeyFromHex("707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f");
  return key;
}

constexpr std::string_view kUserID = "123456789012345678";
constexpr std::string_view kJTI = "0123456789abcdef0123456789abcdef";

void BM_IssueToken(benchmark::State& state) {
  for (auto _ : state) {
    auto token = IssueToken(BenchKey(), kUserID, kJTI);
    if (!token) std::abort();
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_IssueToken);

void BM_VerifyToken(benchmark::State& state) {
  const std::string token = *IssueToken(BenchKey(), kUserID, kJTI);
  for (auto _ : state) {
    auto claims = VerifyToken(BenchKey(), token);
    if (!claims) std::abort();
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyToken)->ThreadRange(1, 4);

// A forged cookie costs the MAC and nothing after it.
void BM_VerifyTokenForged(benchmark::State& state) {
  std::string token = *IssueToken(BenchKey(), kUserID, kJTI);
  // Picks a letter that differs from the one there, so the token is sure to change.
  token[20] = token[20] == 'A' ? 'B' : 'A';
  for (auto _ : state) {
    auto claims = VerifyToken(BenchKey(), token);
    if (claims) std::abort();
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyTokenForged);

void BM_KeyFromHex(benchmark::State& state) {
  for (auto _ : state) {
    auto key = KeyFromHex("707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_KeyFromHex);

}  // namespace
}  // namespace botshelf::token

BENCHMARK_MAIN();
