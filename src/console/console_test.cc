/*
 * Tests the log handler and the file output at two levels. Most formatting tests send a record
 * through a Handler into Capture, which keeps each write in memory, and compare the text after the
 * clock. The clock tests set a fixed time zone and accept the second before or after the call, as
 * the time may turn in between. The FileOutput and Stdout tests use real pipes and descriptors to
 * check failures, lines kept whole between threads, and waiting on a full stream.
 */
#include "console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/fixtures.h"

namespace botshelf::console {
namespace {

using testing::ScopedEnv;

using namespace std::chrono_literals;

// Keeps every write separately, so tests can also see how many calls a line took.
class Capture final : public Output {
 public:
  errors::Status Write(std::string_view data) const override {
    writes.emplace_back(data);
    return {};
  }
  // Mutable because Write is const. Nothing guards the vector, so a Capture is for tests that
  // write from one thread.
  mutable std::vector<std::string> writes;
};

log::Record MakeRecord(log::Level level, std::string message, std::vector<log::Attr> attrs = {},
                       std::optional<std::source_location> source = std::nullopt) {
  log::Record r;
  r.time = std::chrono::system_clock::time_point{};  // the handler must not use it
  r.level = level;
  r.message = std::move(message);
  r.source = source;
  r.attrs = std::move(attrs);
  return r;
}

// Formats one record without colour and returns the line after its "HH:MM:SS " prefix.
std::string Plain(const log::Record& r) {
  auto out = std::make_shared<Capture>();
  Handler h(out, log::kDebug, false);
  EXPECT_TRUE(h.Handle(r).has_value());
  EXPECT_EQ(out->writes.size(), 1u);
  const std::string& line = out->writes.at(0);
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d\d:\d\d:\d\d )"))) << line;
  // Skips nine characters: eight of clock and one space.
  return line.substr(9);
}

TEST(Handler, PlainLines) {
  // The same location goes into the record and into the expected text, so the test holds when
  // lines move within the file.
  const auto here = std::source_location::current();
  const std::string site = "console_test.cc:" + std::to_string(here.line());
  struct Case {
    const char* name;
    log::Record record;
    std::string want;
  };
  const Case cases[] = {
      {"info is padded to five", MakeRecord(log::kInfo, "server started"),
       "INFO  server started\n"},
      {"error needs no padding", MakeRecord(log::kError, "boom"), "ERROR boom\n"},
      {"between named levels", MakeRecord(2, "x"), "INFO+2 x\n"},
      {"empty message keeps the space", MakeRecord(log::kWarn, ""), "WARN  \n"},
      {"message is written as given", MakeRecord(log::kDebug, "two\nlines \"q\""),
       "DEBUG two\nlines \"q\"\n"},
      {"call site and attributes",
       MakeRecord(log::kError, "error adding co-owners after submit",
                  {log::Err(errors::New("Invalid Discord id")), log::String("bot_id", "1234")},
                  here),
       "ERROR error adding co-owners after submit " + site +
           " err=Invalid Discord id bot_id=\"1234\"\n"},
      {"no call site, no extra space", MakeRecord(log::kInfo, "m", {log::Int("port", 8080)}),
       "INFO  m port=8080\n"},
      {"keys are written unchanged",
       MakeRecord(log::kInfo, "m", {log::Bool("a key", true), log::Bool("k=v", false)}),
       "INFO  m a key=true k=v=false\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.record), c.want) << c.name;
}

// Levels between the named ones keep the colour of the named level below, and the reset comes
// straight after the label. The call site has a grey and a reset of its own, while the message and
// attributes stay uncoloured.
TEST(Handler, ColouredLine) {
  const auto here = std::source_location::current();
  struct Case {
    log::Level level;
    std::string label;
  };
  const Case cases[] = {
      {log::kDebug, "\x1b[34mDEBUG"}, {-5, "\x1b[34mDEBUG-1"},       {log::kInfo, "\x1b[32mINFO "},
      {3, "\x1b[32mINFO+3"},          {log::kWarn, "\x1b[33mWARN "}, {log::kError, "\x1b[31mERROR"},
      {12, "\x1b[31mERROR+4"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<Capture>();
    Handler h(out, -100, true);
    ASSERT_TRUE(h.Handle(MakeRecord(c.level, "hello", {log::String("k", "v")}, here)));
    ASSERT_EQ(out->writes.size(), 1u);
    const std::string& line = out->writes[0];
    // The five bytes of the grey sequence and nine of clock and space make 14. Checking the length
    // first keeps the substr calls below within the line.
    ASSERT_GT(line.size(), 14u);
    EXPECT_EQ(line.substr(0, 5), "\x1b[90m");
    EXPECT_TRUE(std::regex_match(line.substr(5, 9), std::regex(R"(\d\d:\d\d:\d\d )")));
    EXPECT_EQ(line.substr(14), c.label + "\x1b[0m hello \x1b[90mconsole_test.cc:" +
                                   std::to_string(here.line()) + "\x1b[0m k=\"v\"\n")
        << c.level;
  }
}

TEST(Handler, ValuesByKind) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // The half second shows how the two forms differ: a time that is the attribute's own value is
  // written without its fraction, and one inside a group keeps ".5". With an offset of -05:30 the
  // time falls on the previous day, at 21:34:05.
  const auto t = sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 500ms;
  struct Case {
    log::Value value;
    std::string want;
  };
  // The limits are here on purpose. The smallest int64 and the smallest duration have no positive
  // counterpart, so a formatter that just negated them would overflow.
  const Case cases[] = {
      {log::Value::String("a\"b\nc"), R"("a\"b\nc")"},
      {log::Value::String(""), R"("")"},
      {log::Value::Int64(-42), "-42"},
      {log::Value::Int64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {log::Value::Uint64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {log::Value::Bool(false), "false"},
      {log::Value::Duration(0ns), "0s"},
      {log::Value::Duration(1ns), "1ns"},
      {log::Value::Duration(999ns), "999ns"},
      {log::Value::Duration(1200ns), "1.2\u00b5s"},
      {log::Value::Duration(250ms), "250ms"},
      {log::Value::Duration(1500us), "1.5ms"},
      {log::Value::Duration(1500ms), "1.5s"},
      {log::Value::Duration(123s), "2m3s"},
      {log::Value::Duration(1h), "1h0m0s"},
      {log::Value::Duration(1h + 1ns), "1h0m0.000000001s"},
      {log::Value::Duration(-1500ms), "-1.5s"},
      {log::Value::Duration(nanoseconds::min()), "-2562047h47m16.854775808s"},
      {log::Value::Float64(0), "0"},
      {log::Value::Float64(-0.0), "-0"},
      {log::Value::Float64(3), "3"},
      {log::Value::Float64(0.1), "0.1"},
      {log::Value::Float64(-2.5), "-2.5"},
      {log::Value::Float64(123456), "123456"},
      {log::Value::Float64(1e6), "1e+06"},
      {log::Value::Float64(1234567), "1.234567e+06"},
      {log::Value::Float64(0.0001), "0.0001"},
      {log::Value::Float64(1e-5), "1e-05"},
      {log::Value::Float64(0.000123), "0.000123"},
      {log::Value::Float64(1e21), "1e+21"},
      {log::Value::Float64(5e-324), "5e-324"},
      {log::Value::Float64(1.7976931348623157e308), "1.7976931348623157e+308"},
      {log::Value::Float64(std::numeric_limits<double>::infinity()), "+Inf"},
      {log::Value::Float64(-std::numeric_limits<double>::infinity()), "-Inf"},
      {log::Value::Float64(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {log::Value::Time({t, 0s}), "2024-01-02T03:04:05Z"},
      {log::Value::Time({t, 2h}), "2024-01-02T05:04:05+02:00"},
      {log::Value::Time({t, -(5h + 30min)}), "2024-01-01T21:34:05-05:30"},
      {log::Value::Any("Invalid Discord id"), "Invalid Discord id"},
      {log::Value::Group({log::String("a", "x y"), log::Int("n", 1),
                          log::Group("h", {log::Bool("b", true)}), log::Duration("d", 2s),
                          log::Time("t", {t, 0s})}),
       "[a=x y n=1 h=[b=true] d=2s t=2024-01-02 03:04:05.5 +0000 UTC]"},
      {log::Value::Group({log::Time("t", {t, -(5h + 30min)})}),
       "[t=2024-01-01 21:34:05.5 -0530 -0530]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Plain(MakeRecord(log::kInfo, "m", {{"v", c.value}})), "INFO  m v=" + c.want + "\n");
  }
}

TEST(Handler, OneWritePerRecord) {
  auto out = std::make_shared<Capture>();
  Handler h(out, log::kDebug, true);
  // The handler lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // logger must not be used after h is gone.
  log::Logger logger(std::shared_ptr<const log::Handler>(&h, [](const log::Handler*) {}));
  logger.Info("first", log::String("a", "1"), log::Int("b", 2));
  logger.Error("second");
  ASSERT_EQ(out->writes.size(), 2u);
  EXPECT_NE(out->writes[0].find("first"), std::string::npos);
  EXPECT_EQ(out->writes[0].back(), '\n');
  EXPECT_NE(out->writes[1].find("second"), std::string::npos);
}

TEST(Handler, EnabledFromTheMinimumLevel) {
  Handler h(std::make_shared<Capture>(), log::kDebug, false);
  EXPECT_TRUE(h.Enabled(log::kDebug));
  EXPECT_TRUE(h.Enabled(log::kError));
  // One below kDebug, so just under the minimum.
  EXPECT_FALSE(h.Enabled(-5));
}

TEST(Handler, DerivedAttrsAndGroup) {
  auto out = std::make_shared<Capture>();
  auto base = std::make_shared<Handler>(out, log::kDebug, false);
  // The attribute is added before the group and still comes out as "req.svc": the group is applied
  // when the line is formatted.
  auto derived = base->WithAttrs({log::String("svc", "bot")})->WithGroup("req");
  ASSERT_TRUE(derived->Handle(MakeRecord(log::kInfo, "m", {log::Int("n", 1)})));
  // Handled after the derived handler has written, to show that deriving did not change the base.
  ASSERT_TRUE(base->Handle(MakeRecord(log::kInfo, "m", {log::Int("n", 1)})));
  ASSERT_EQ(out->writes.size(), 2u);
  EXPECT_EQ(out->writes[0].substr(9), "INFO  m req.svc=\"bot\" req.n=1\n");
  EXPECT_EQ(out->writes[1].substr(9), "INFO  m n=1\n") << "the base handler is unchanged";
}

// The time of day at `secs` in the zone UTC+05:30 that the clock tests set.
std::string ClockAt(time_t secs) {
  // Adds the offset by hand, 19800 seconds, and then formats as UTC. The expected text thus does
  // not depend on the time-zone code that the handler uses.
  secs += 5 * 3600 + 30 * 60;
  tm utc{};
  gmtime_r(&secs, &utc);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &utc);
  return std::string(buf);
}

// The seconds of the clock that lines are stamped from. time() may read a coarser clock, which
// is a tick behind it at the turn of a second.
time_t NowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(Handler, ClockIsLocalTimeAtFormatting) {
  // The sign in a POSIX TZ value counts westward, so "-5:30" means five and a half hours ahead of
  // UTC.
  ScopedEnv tz("TZ", "<+0530>-5:30");
  // localtime_r is not required to look at TZ again, so the C library is told of the change here.
  tzset();
  auto out = std::make_shared<Capture>();
  Handler h(out, log::kDebug, false);
  // Read on both sides of the call: if the second turns in between, the line may show either one,
  // and both are accepted.
  const time_t before = NowSeconds();
  ASSERT_TRUE(h.Handle(MakeRecord(log::kInfo, "m")));
  const time_t after = NowSeconds();
  const std::string shown = out->writes.at(0).substr(0, 8);
  EXPECT_TRUE(shown == ClockAt(before) || shown == ClockAt(after)) << shown;
  // Removed before tzset, which reads the variable as it stands, so that the test zone does not
  // linger in the C library.
  unsetenv("TZ");
  tzset();
}

// The time of day is worked out once a second and reused by the lines of that second: each
// line, the first of its second or not, shows the local time at which it was formatted.
TEST(Handler, ClockFollowsTheSecondsLineByLine) {
  ScopedEnv tz("TZ", "<+0530>-5:30");
  tzset();
  auto out = std::make_shared<Capture>();
  Handler h(out, log::kDebug, false);
  // Lines until the clock has moved on to another second, so that some lines share a second
  // and some come after it.
  const time_t first = NowSeconds();
  // Ends once the clock is two seconds past the start: with first at 100, the loop stops when now
  // reads 102. That covers two turns of the second, and the 10 ms pause puts many lines in each.
  for (time_t now = first; now <= first + 1;) {
    const time_t before = NowSeconds();
    ASSERT_TRUE(h.Handle(MakeRecord(log::kInfo, "m")));
    now = NowSeconds();
    const std::string shown = out->writes.back().substr(0, 8);
    EXPECT_TRUE(shown == ClockAt(before) || shown == ClockAt(now))
        << shown << " line " << out->writes.size();
    std::this_thread::sleep_for(10ms);
  }
  unsetenv("TZ");
  tzset();
}

TEST(ShouldColor, EnvironmentAndStream) {
  // A character device that is there without a terminal, so the colour case also works in an
  // unattended run.
  int dev_null = open("/dev/null", O_WRONLY);
  // mkstemp writes the real name over the six X characters, which is why it is given the string's
  // own buffer.
  std::string file_name = std::filesystem::temp_directory_path() / "console_testXXXXXX";
  int regular = mkstemp(file_name.data());
  int pipe_fds[2];
  ASSERT_GE(dev_null, 0);
  ASSERT_GE(regular, 0);
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The open descriptor stays usable after the name is removed, and the file goes away when it is
  // closed.
  unlink(file_name.c_str());

  FileOutput device(dev_null, "/dev/null"), file(regular, "file"), pipe_out(pipe_fds[1], "pipe");
  // Does not override Fd, so it reports -1, meaning that there is no file behind it.
  Capture no_fd;
  std::optional<std::string> unset;
  struct Case {
    const char* name;
    const Output& out;
    // An empty optional means the variable is unset, which is not the same as set to "": an empty
    // NO_COLOR still turns colour off.
    std::optional<std::string> no_color, force, clicolor;
    bool want;
  };
  const Case cases[] = {
      {"character device", device, unset, unset, unset, true},
      {"regular file", file, unset, unset, unset, false},
      {"pipe", pipe_out, unset, unset, unset, false},
      {"no file at all", no_fd, unset, unset, unset, false},
      {"forced on a pipe", pipe_out, unset, "1", unset, true},
      {"forced without a file", no_fd, unset, "yes", unset, true},
      {"force of 0 does not force", pipe_out, unset, "0", unset, false},
      {"empty force does not force", pipe_out, unset, "", unset, false},
      {"empty NO_COLOR beats force", device, "", "1", unset, false},
      {"CLICOLOR=0 on a device", device, unset, unset, "0", false},
      {"CLICOLOR=1 changes nothing", file, unset, unset, "1", false},
      {"CLICOLOR=1 on a device", device, unset, unset, "1", true},
      {"empty CLICOLOR on a device", device, unset, unset, "", true},
      {"force beats CLICOLOR=0", file, unset, "1", "0", true},
  };
  for (const auto& c : cases) {
    // All three are given for each case, unset ones included, so the settings of whoever runs the
    // tests do not decide the result.
    ScopedEnv a("NO_COLOR", c.no_color), b("CLICOLOR_FORCE", c.force), d("CLICOLOR", c.clicolor);
    EXPECT_EQ(ShouldColor(c.out), c.want) << c.name;
  }

  {
    ScopedEnv a("NO_COLOR", unset), b("CLICOLOR_FORCE", "1"), d("CLICOLOR", unset);
    auto h = New(std::make_shared<Capture>(), log::kDebug);
    // Set after New has run; asking the environment again for each line would now turn the colour
    // off.
    ScopedEnv e("NO_COLOR", "1");
    EXPECT_TRUE(h->color()) << "decided once, in New";
  }
  close(dev_null);
  close(regular);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(FileOutput, WritesTheLineAndReportsFailure) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto out = std::make_shared<FileOutput>(fds[1], "pipe");
  Handler h(out, log::kDebug, false);
  ASSERT_TRUE(h.Handle(MakeRecord(log::kWarn, "disk", {log::Uint("free", 0)})));
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  // Guards the n - 9 below, which needs more than the clock prefix to have arrived.
  ASSERT_GT(n, 9);
  EXPECT_EQ(std::string(buf + 9, n - 9), "WARN  disk free=0\n");
  close(fds[0]);
  close(fds[1]);

  // Writing to a descriptor opened for reading fails at once with EBADF. That is not an error
  // Write retries, so it reaches the caller through Handle.
  int read_only = open("/dev/null", O_RDONLY);
  Handler broken(std::make_shared<FileOutput>(read_only, "/dev/null"), log::kDebug, false);
  auto status = broken.Handle(MakeRecord(log::kInfo, "lost"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "write /dev/null: bad file descriptor");
  close(read_only);
}

// Standard output holds nothing back: a line is in the file by the time Write returns, so a
// request's log line is out before its answer is sent.
TEST(Stdout, TheLineIsOutWhenWriteReturns) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With a non-blocking read end, a line that was held back shows up as a failed read and not as a
  // test that hangs.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  // Empties what stdio has buffered so far, so that it goes to the real standard output and not
  // into the pipe.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  // Stdout() writes to the descriptor number, so pointing that number at the pipe redirects it
  // even if its output object already exists.
  ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  auto status = Stdout()->Write("a line\n");
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  // Standard output is put back before the first EXPECT below, so a failure message goes where it
  // can be seen.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(status);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "a line\n");
}

// A pipe keeps a write whole only up to a few KiB. Longer lines from several threads at once,
// with the reader behind, still arrive one whole line after another.
TEST(FileOutput, LongLinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 8, kLines = 25;
  // Longer than the 4096 bytes that Linux keeps whole in one pipe write, so the kernel alone would
  // not hold a line together.
  constexpr size_t kValue = 8000;
  std::string all;
  // Reads slowly and in small pieces to keep the pipe full, which makes the writers block in the
  // middle of a line. Nothing else touches `all` until this thread is joined.
  std::thread reader([&] {
    char buf[1024];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      all.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(20us);
    }
  });
  Handler h(std::make_shared<FileOutput>(fds[1], "pipe"), log::kDebug, false);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Each thread repeats a letter of its own, so a piece of another thread's line inside a
      // value can be recognised.
      const std::string v(kValue, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(h.Handle(MakeRecord(log::kInfo, "m", {log::String("v", v)})));
      }
    });
  }
  for (auto& w : writers) w.join();
  // The reader stops when read returns 0, which needs the write end closed. Joining it before this
  // close would wait forever, and closing before the writers are joined would cut off their lines.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  const std::regex whole(R"re(\d\d:\d\d:\d\d INFO  m v="(a+|b+|c+|d+|e+|f+|g+|h+)")re");
  int lines = 0, broken = 0;
  for (size_t at = 0; at < all.size();) {
    size_t nl = all.find('\n', at);
    // Text after the last newline counts as a line too, so a tail that was cut off is not
    // overlooked.
    if (nl == std::string::npos) nl = all.size();
    const std::string line = all.substr(at, nl - at);
    at = nl + 1;
    ++lines;
    // The pattern takes a run of any length, so the size is checked as well: 21 fixed characters
    // and 8000 of value make 8021.
    if (line.size() != std::string_view("00:00:00 INFO  m v=\"\"").size() + kValue ||
        !std::regex_match(line, whole)) {
      ++broken;
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(broken, 0);
}

// Another process may hand over a stream it made non-blocking. While it is full, a line waits
// for room instead of being lost, or cut off where the room ended.
TEST(FileOutput, ANonBlockingStreamThatIsFullIsWaitedOn) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  // Fills the pipe until a write is refused. The assertion after the loop checks that it was
  // refused for lack of room and not for another reason.
  while (write(fds[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  std::string drained;
  std::thread reader([&] {
    // Gives Write time to meet the full pipe before any room is made.
    std::this_thread::sleep_for(50ms);
    char buf[65536];
    // Until the line is in, or long after it would have been.
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         !drained.ends_with('\n') && std::chrono::steady_clock::now() < until;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        drained.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        // End of file or a real error: more reading would bring nothing. An empty pipe, EAGAIN, is
        // tried again after a short sleep.
        return;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  // More than 4096 bytes, so it may go out in several parts as the reader makes room. Its newline
  // is the only one in the stream, as the filler has none, and that is how the reader knows the
  // line is complete.
  const std::string line = std::string(10000, 'y') + "\n";
  auto st = FileOutput(fds[1], "pipe").Write(line);
  reader.join();
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(st) << st.error().Message();
  // The filler comes out first, so only the tail is compared. Without this check a short result
  // would make the subtraction below wrap around.
  ASSERT_GE(drained.size(), line.size());
  EXPECT_EQ(drained.substr(drained.size() - line.size()), line);
}

// The number in a label is the distance from the named level below: -1 is 3 above debug at -4, so
// "DEBUG+3". Below debug the distance is negative, so -6 gives "DEBUG-2". Padding changes just the
// labels shorter than five characters.
TEST(Labels, NamesAndPadding) {
  struct Case {
    log::Level level;
    std::string label;
    std::string padded;
  };
  const Case cases[] = {
      {0, "INFO", "INFO "},       {8, "ERROR", "ERROR"},      {2, "INFO+2", "INFO+2"},
      {10, "ERROR+2", "ERROR+2"}, {-1, "DEBUG+3", "DEBUG+3"}, {-6, "DEBUG-2", "DEBUG-2"},
      {-4, "DEBUG", "DEBUG"},     {4, "WARN", "WARN "},       {7, "WARN+3", "WARN+3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelLabel(c.level), c.label);
    EXPECT_EQ(Pad(LevelLabel(c.level)), c.padded);
  }
}

}  // namespace
}  // namespace botshelf::console
