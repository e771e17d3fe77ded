#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
//
// Each Write puts its data out whole before another starts, as one file's stream does. The
// kernel sees to that for a regular file. A pipe, a socket or a terminal keeps a write whole
// only up to a few KiB: past that, lines written by several threads at once would be cut into
// each other, so writes to one of those are taken one at a time here. A descriptor that another
// process made non-blocking is waited on while it is full, rather than losing the line or half
// of it.
class FileOutput final : public Output {
 public:
  FileOutput(int fd, std::string name);
  errors::Status Write(std::string_view data) const override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string name_;
  bool one_at_a_time_;  // not a regular file
  mutable std::mutex mu_;
};

// Standard output.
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
