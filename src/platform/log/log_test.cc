#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace botshelf::log {
namespace {

// Text a value refers to may go away once the logging call is over: whatever keeps a copy of
// an attribute, a record or a group must hold text of its own.
TEST(Value, CopiesOfReferredTextHoldTheirOwn) {
  std::string text = "first";
  Attr referring = StringView("k", text);
  EXPECT_EQ(referring.value.kind(), Value::Kind::kString);
  EXPECT_EQ(referring.value.AsString().data(), text.data());  // referred to, not copied

  Attr copy = referring;
  Attr assigned = Int("other", 1);
  assigned = referring;
  Value group = Value::Group({StringView("inner", text)});
  std::vector<Attr> moved_in;
  moved_in.push_back(StringView("g", text));
  Value group_of_moved = Value::Group(std::move(moved_in));

  text = "other";
  EXPECT_EQ(copy.value.AsString(), "first");
  EXPECT_EQ(assigned.value.AsString(), "first");
  EXPECT_EQ(assigned.value.kind(), Value::Kind::kString);
  EXPECT_EQ(group.AsGroup()[0].value.AsString(), "first");
  EXPECT_EQ(group_of_moved.AsGroup()[0].value.AsString(), "first");
}

TEST(Key, LiteralsAreReferredToAndOtherTextIsKept) {
  std::string name = "built.at.run.time.and.long";
  Key held(name);
  name = "changed";
  Key literal("a.literal.longer.than.sixteen");
  Key copy = held;
  EXPECT_EQ(held, "built.at.run.time.and.long");
  EXPECT_EQ(copy, "built.at.run.time.and.long");
  EXPECT_EQ(literal, "a.literal.longer.than.sixteen");
  EXPECT_EQ(Key(std::string()).view(), "");
}

}  // namespace
}  // namespace botshelf::log
