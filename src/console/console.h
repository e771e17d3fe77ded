#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace botshelf::console {

// Where a handler writes its lines. Write is called once per line, from many threads at once.
class Output {
 public:
  virtual ~Output() = default;
  virtual errors::Status Write(std::string_view data) const = 0;
  // The operating-system file behind the stream, or -1 when there is none.
  virtual int Fd() const { return -1; }
};

// An output on an open file descriptor, written with write(2); `name` appears in errors.
class FileOutput final : public Output {
 public:
  FileOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  errors::Status Write(std::string_view data) const override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// An output whose lines a thread of its own writes to another output, many with one call.
//
// Write only copies the line into a buffer. The thread wakes for the first line after a quiet
// spell, lets the lines that follow gather for `gather`, and writes them all at once; a busy
// server so makes one system call for hundreds of lines rather than one each, and its serving
// threads do not wait on the file. Lines keep the order in which they were handed in, and each
// reaches the file about `gather` plus one write after it. Callers wait only when the file is
// slow to take the lines and kMaxPending bytes are buffered, as they would wait in write(2).
// Destroying the output writes what is left first; what a process killed outright had
// buffered is lost.
//
// A failed write loses its lines, as it would lose one line written directly: nothing is left
// to report it to.
class BackgroundOutput final : public Output {
 public:
  static constexpr std::size_t kMaxPending = 1 << 20;

  BackgroundOutput(std::shared_ptr<const Output> out, std::chrono::microseconds gather);
  ~BackgroundOutput() override;
  BackgroundOutput(const BackgroundOutput&) = delete;
  BackgroundOutput& operator=(const BackgroundOutput&) = delete;

  errors::Status Write(std::string_view data) const override;
  int Fd() const override { return out_->Fd(); }

 private:
  void Run();

  std::shared_ptr<const Output> out_;
  std::chrono::microseconds gather_;
  mutable std::mutex mu_;
  mutable std::condition_variable wake_;  // the writer: a first line, or stop
  mutable std::condition_variable room_;  // callers: the buffer was taken
  mutable std::string pending_;
  mutable bool idle_ = false;  // the writer waits for a first line
  mutable int waiting_ = 0;    // callers waiting for room
  bool stop_ = false;
  std::thread thread_;
};

// Standard output, written by a BackgroundOutput that gathers lines for 1 ms.
std::shared_ptr<const Output> Stdout();

// Turns each log record into one text line, optionally coloured, written with one call.
class Handler final : public log::Handler {
 public:
  // `color` is taken as given; New decides it from the stream and the environment.
  Handler(std::shared_ptr<const Output> w, log::Level level, bool color,
          std::vector<log::Attr> attrs = {}, std::string group = {});

  bool Enabled(log::Level level) const override;
  errors::Status Handle(const log::Record& record) const override;
  std::shared_ptr<const log::Handler> WithAttrs(std::vector<log::Attr> attrs) const override;
  std::shared_ptr<const log::Handler> WithGroup(std::string name) const override;

  bool color() const { return color_; }

 private:
  void AppendClock(std::string& out) const;
  void AppendAttr(std::string& out, const log::Attr& a) const;

  std::shared_ptr<const Output> w_;
  log::Level level_;
  std::vector<log::Attr> attrs_;
  std::string group_;
  bool color_;
  // The last second formatted, with its local time of day, so that most lines skip the
  // time-zone conversion (and the C library's lock around it).
  mutable std::atomic<uint64_t> clock_cache_;
};

// A handler on `w` with the minimum level `level`; colour is decided here, once.
std::shared_ptr<Handler> New(std::shared_ptr<const Output> w, log::Level level);

// Whether lines to `w` get colour: NO_COLOR (any value) says no; CLICOLOR_FORCE other than
// empty or "0" says yes; CLICOLOR=0 says no; otherwise only a character device gets colour.
bool ShouldColor(const Output& w);

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest of them below plus the difference
// ("INFO+2", "DEBUG-2").
std::string LevelLabel(log::Level level);
// The escape sequence that colours a level's label.
std::string_view LevelColor(log::Level level);
// The label widened with spaces to five characters.
std::string Pad(std::string_view label);

}  // namespace botshelf::console
