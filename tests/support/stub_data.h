#pragma once

// Ids of the accounts and applications that the Discord stand-in's bundled data holds.

namespace botshelf::tests {

// Accounts, signed in with the codes "code-grace", "code-linus" and "code-newcomer".
inline constexpr const char* kGrace = "100000000000000002";
inline constexpr const char* kLinus = "100000000000000003";
inline constexpr const char* kNewcomer = "100000000000000004";

// Applications: Abacus and Quill have an icon, Nimbus none; Slowpoke answers only after
// 15 s, Garbled with a body that is not JSON.
inline constexpr const char* kAbacus = "200000000000000001";
inline constexpr const char* kQuill = "300000000000000001";
inline constexpr const char* kNimbus = "300000000000000002";
inline constexpr const char* kSlowpoke = "300000000000000003";
inline constexpr const char* kGarbled = "300000000000000004";

}  // namespace botshelf::tests
