/*
 * Maps a submission's JSON keys to the request's members and applies the rules for ids and
 * overviews. Bind judges the submitted bot and validateCoOwner a co-owner, and both rely on
 * IsDiscordID.
 */
#include "services/bot/input.h"

#include <charconv>
#include <cstdint>

#include "errorutil/errorutil.h"

namespace botshelf::services::bot {

namespace {

// Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
std::size_t CountCharacters(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them alone. In
  // the two bytes C3 A9 only C3 is counted, giving 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::span<const json::Field<CreateBotRequest>> CreateBotRequest::Fields() {
  using R = CreateBotRequest;
  static const json::Field<R> kFields[] = {
      {"ID", "id", &R::ID},
      {"Overview", "overview", &R::Overview},
      {"Description", "description", &R::Description},
      {"IsSlash", "is_slash", &R::IsSlash},
      {"InstallContext", "install_context", &R::InstallContext},
      {"Prefix", "prefix", &R::Prefix},
      {"ImportedFrom", "imported_from", &R::ImportedFrom},
      {"CoOwners", "co_owners", &R::CoOwners},
  };
  return kFields;
}

bool IsDiscordID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  // Overflow is reported through `ec`: 18446744073709551615 passes, while 18446744073709551616 is
  // out of range and fails.
  return ec == std::errc() && end == id.data() + id.size();
}

errors::Status CreateBotRequest::Bind(const http::Request&) const {
  if (!IsDiscordID(ID)) return errors::Fail(errorutil::ErrInvalidID);
  std::size_t n = CountCharacters(Overview);
  // Both bounds are inclusive: 15 and 50 characters pass, 14 and 51 fail.
  if (n < 15 || n > 50) return errors::Fail(errorutil::ErrInvalidOverview);
  return {};
}

errors::Status validateCoOwner(std::string_view id, std::string_view main_owner_id) {
  if (!IsDiscordID(id)) return errors::Fail(errorutil::ErrInvalidID);
  if (id == main_owner_id) return errors::Fail(errorutil::ErrMainOwnerAsCoOwner);
  return {};
}

}  // namespace botshelf::services::bot
