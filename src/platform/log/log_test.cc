#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <memory>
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

// A handler that keeps the records it is given.
class Keeping : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  errors::Status Handle(const Record& r) const override {
    records.push_back(r);
    return {};
  }
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr>) const override { return nullptr; }
  std::shared_ptr<const Handler> WithGroup(std::string) const override { return nullptr; }
  mutable std::vector<Record> records;
};

std::vector<std::string> Keys(const std::vector<Attr>& attrs) {
  std::vector<std::string> keys;
  for (const Attr& a : attrs) keys.emplace_back(a.key.view());
  return keys;
}

TEST(Logger, EmptyGroupsAreLeftOutAtEveryDepth) {
  auto keeping = std::make_shared<Keeping>();
  Logger logger(keeping);
  logger.Info("m", Group("top", {}), Int("n", 1),
              Group("outer", {String("a", "x"), Group("inner", {}), Int("b", 2)}),
              Group("hollow", {Group("e", {}), Group("f", {Group("g", {})})}));
  ASSERT_EQ(keeping->records.size(), 1u);
  const std::vector<Attr>& attrs = keeping->records[0].attrs;
  EXPECT_EQ(Keys(attrs), (std::vector<std::string>{"n", "outer"}));
  EXPECT_EQ(Keys(attrs[1].value.AsGroup()), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace botshelf::log
