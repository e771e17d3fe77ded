/*
 * Checks how attribute values come to own their text, how keys hold names, and which records reach
 * a handler and in what shape. The logger tests write through a Logger into a Keeping handler,
 * which stores copies of the records, and read them back after the calls have returned. Each of
 * those tests makes its own handler, while the last one swaps the process-wide handler and has to
 * take it out again before it ends.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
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
  // The elements of a braced list are const, so the vector copies the attribute, and the text is
  // already owned before Group sees it.
  Value group = Value::Group({StringView("inner", text)});
  std::vector<Attr> moved_in;
  // push_back moves the temporary, so this element still refers to text. Copies of a group value
  // share one attribute list and do not copy its attributes, so Group itself has to take the text
  // in.
  moved_in.push_back(StringView("g", text));
  Value group_of_moved = Value::Group(std::move(moved_in));

  // Both words have five letters, so a value that still referred to this string would now read
  // "other" instead of "first".
  text = "other";
  EXPECT_EQ(copy.value.AsString(), "first");
  EXPECT_EQ(assigned.value.AsString(), "first");
  EXPECT_EQ(assigned.value.kind(), Value::Kind::kString);
  EXPECT_EQ(group.AsGroup()[0].value.AsString(), "first");
  EXPECT_EQ(group_of_moved.AsGroup()[0].value.AsString(), "first");
}

TEST(Value, EachConstructorGivesItsKind) {
  using std::chrono::nanoseconds;
  const ZonedTime at{std::chrono::sys_time<nanoseconds>(nanoseconds(1)), std::chrono::hours(2)};
  const Attr err = Err(errors::New("broken"));
  EXPECT_EQ(err.key, "err");
  EXPECT_EQ(err.value.kind(), Value::Kind::kAny);
  EXPECT_EQ(err.value.AsAny(), "broken");

  // The two extremes expose a mix-up of signedness: UINT64_MAX carried as an int64_t would come
  // back as -1.
  const Attr big = Uint("u", UINT64_MAX);
  EXPECT_EQ(big.value.kind(), Value::Kind::kUint64);
  EXPECT_EQ(big.value.AsUint64(), UINT64_MAX);
  const Attr small = Int("i", INT64_MIN);
  EXPECT_EQ(small.value.kind(), Value::Kind::kInt64);
  EXPECT_EQ(small.value.AsInt64(), INT64_MIN);
  EXPECT_EQ(Bool("b", false).value.kind(), Value::Kind::kBool);
  EXPECT_EQ(Value::Float64(0.5).kind(), Value::Kind::kFloat64);
  EXPECT_EQ(Duration("d", nanoseconds(-3)).value.AsDuration(), nanoseconds(-3));
  EXPECT_EQ(Time("t", at).value.kind(), Value::Kind::kTime);
  EXPECT_EQ(Time("t", at).value.AsTime().offset, at.offset);
  EXPECT_EQ(Any("a", "x").value.kind(), Value::Kind::kAny);
  EXPECT_EQ(String("s", "x").value.kind(), Value::Kind::kString);
  EXPECT_EQ(Value().kind(), Value::Kind::kString);
}

TEST(Key, LiteralsAreReferredToAndOtherTextIsKept) {
  std::string name = "built.at.run.time.and.long";
  Key held(name);
  name = "changed";
  Key literal("a.literal.longer.than.sixteen");
  // A copied key shares the held string through its shared_ptr, so the copied view stays valid for
  // as long as either key lives.
  Key copy = held;
  EXPECT_EQ(held, "built.at.run.time.and.long");
  EXPECT_EQ(copy, "built.at.run.time.and.long");
  EXPECT_EQ(literal, "a.literal.longer.than.sixteen");
  EXPECT_EQ(Key(std::string()).view(), "");
}

// A handler that keeps the records it is given from its minimum level on.
class Keeping : public Handler {
 public:
  explicit Keeping(Level min = kDebug) : min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  // Copying the record turns referred text into owned text, which the tests need because they read
  // it after the logging call is over. The method is const, hence the mutable records; there is no
  // lock, so only one thread at a time may log here.
  errors::Status Handle(const Record& r) const override {
    records.push_back(r);
    return {};
  }
  // No test here derives a handler. A null result would act as a logger without a handler, which
  // drops its records.
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr>) const override { return nullptr; }
  std::shared_ptr<const Handler> WithGroup(std::string) const override { return nullptr; }
  mutable std::vector<Record> records;

 private:
  Level min_;
};

std::vector<std::string> Keys(const std::vector<Attr>& attrs) {
  std::vector<std::string> keys;
  for (const Attr& a : attrs) keys.emplace_back(a.key.view());
  return keys;
}

TEST(Logger, EmptyGroupsAreLeftOutAtEveryDepth) {
  auto keeping = std::make_shared<Keeping>();
  Logger logger(keeping);
  // Pruning has to work from the inside out: g is empty, which empties f, and with e gone too
  // nothing is left of hollow. The group outer loses only inner and keeps a and b.
  logger.Info("m", Group("top", {}), Int("n", 1),
              Group("outer", {String("a", "x"), Group("inner", {}), Int("b", 2)}),
              Group("hollow", {Group("e", {}), Group("f", {Group("g", {})})}));
  ASSERT_EQ(keeping->records.size(), 1u);
  const std::vector<Attr>& attrs = keeping->records[0].attrs;
  EXPECT_EQ(Keys(attrs), (std::vector<std::string>{"n", "outer"}));
  EXPECT_EQ(Keys(attrs[1].value.AsGroup()), (std::vector<std::string>{"a", "b"}));
}

TEST(Logger, EachCallGivesItsLevelCallSiteAndAttributesInOrder) {
  auto keeping = std::make_shared<Keeping>();
  Logger logger(keeping);
  const auto before = std::chrono::system_clock::now();
  // The four calls must stay on the lines directly below this one, in this order, because the
  // check expects call i at here.line() + 1 + i.
  const std::source_location here = std::source_location::current();
  logger.Debug("d");
  logger.Info("i", Int("z", 1), String("a", "x"), Bool("m", true));
  logger.Warn("w");
  logger.Error("e");
  const auto after = std::chrono::system_clock::now();

  struct Want {
    Level level;
    std::string message;
  };
  const std::vector<Want> want = {{kDebug, "d"}, {kInfo, "i"}, {kWarn, "w"}, {kError, "e"}};
  ASSERT_EQ(keeping->records.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Record& r = keeping->records[i];
    EXPECT_EQ(r.level, want[i].level) << want[i].message;
    EXPECT_EQ(r.message, want[i].message);
    ASSERT_TRUE(r.source.has_value()) << want[i].message;
    EXPECT_EQ(r.source->line(), here.line() + 1 + i) << want[i].message;
    EXPECT_STREQ(r.source->file_name(), here.file_name());
    // The bounds are inclusive, since the clock may not advance between two readings.
    EXPECT_GE(r.time, before);
    EXPECT_LE(r.time, after);
  }
  // The keys are out of alphabetical order on purpose of the check: sorted attributes would give
  // a, m, z.
  EXPECT_EQ(Keys(keeping->records[1].attrs), (std::vector<std::string>{"z", "a", "m"}));
}

TEST(Logger, RecordsBelowTheHandlersLevelOrWithoutAHandlerAreDropped) {
  auto keeping = std::make_shared<Keeping>(kWarn);
  Logger logger(keeping);
  EXPECT_FALSE(logger.Enabled(kInfo));
  EXPECT_TRUE(logger.Enabled(kWarn));
  logger.Info("below");
  // This call skips the level test in Emit, so Log has to ask the handler itself. The level is 3,
  // one below the minimum of 4.
  logger.Log(kWarn - 1, "below, written directly", {}, std::nullopt);
  logger.Log(kWarn, "at", {}, std::nullopt);
  ASSERT_EQ(keeping->records.size(), 1u);
  EXPECT_EQ(keeping->records[0].message, "at");
  EXPECT_FALSE(keeping->records[0].source.has_value());

  Logger none(nullptr);
  EXPECT_FALSE(none.Enabled(kError));
  none.Error("dropped");
  none.Log(kError, "dropped", {}, std::nullopt);
}

TEST(Default, TheInstalledHandlerGetsTheRecords) {
  auto keeping = std::make_shared<Keeping>();
  SetDefault(keeping);
  Debug("d");
  Info("i", Int("n", 1));
  Warn("w");
  Error("e");
  // The default logger outlives this test, so the handler is removed again. The next call must
  // then be dropped, which leaves four records to compare.
  SetDefault(nullptr);
  Error("dropped once none is installed");
  std::vector<Level> levels;
  std::vector<std::string> messages;
  for (const Record& r : keeping->records) {
    levels.push_back(r.level);
    messages.push_back(r.message);
  }
  EXPECT_EQ(levels, (std::vector<Level>{kDebug, kInfo, kWarn, kError}));
  EXPECT_EQ(messages, (std::vector<std::string>{"d", "i", "w", "e"}));
  EXPECT_FALSE(Default().Enabled(kError));
}

}  // namespace
}  // namespace botshelf::log
