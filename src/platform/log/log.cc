#include "platform/log/log.h"

namespace botshelf::log {

namespace {

bool IsEmptyGroup(const Attr& a) {
  return a.value.kind() == Value::Kind::kGroup && a.value.AsGroup().empty();
}

Logger& DefaultLogger() {
  static Logger logger(nullptr);
  return logger;
}

}  // namespace

Value Value::Group(std::vector<Attr> attrs) {
  // Empty groups are left out at every depth, so a group that holds only empty ones is empty
  // itself and the record leaves it out too.
  std::erase_if(attrs, IsEmptyGroup);
  // A group outlives the call that made it, so text it referred to is copied in.
  for (Attr& a : attrs) a.value = Value(a.value);
  return Value(std::shared_ptr<const std::vector<Attr>>(
      std::make_shared<const std::vector<Attr>>(std::move(attrs))));
}

void Logger::Log(Level level, std::string message, std::vector<Attr> attrs,
                 std::optional<std::source_location> source) const {
  if (!Enabled(level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::move(message);
  r.source = source;
  std::erase_if(attrs, IsEmptyGroup);
  r.attrs = std::move(attrs);
  // A failed write loses the line; there is nowhere else to report it.
  (void)handler_->Handle(r);
}

void SetDefault(std::shared_ptr<const Handler> handler) {
  DefaultLogger() = Logger(std::move(handler));
}

const Logger& Default() { return DefaultLogger(); }

}  // namespace botshelf::log
