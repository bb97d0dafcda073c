#include "script/console_log.hpp"

#include "core/log.hpp"

namespace corvane::script {

namespace {

constexpr std::string_view kTarget = "corvane_script::console";
constexpr std::size_t kGatherBytes = 64 * 1024;
constexpr auto kGatherTime = std::chrono::seconds(1);

// The size of a text once quoted in a log record.
std::size_t quoted_size(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return c < 0x20 ? 6 : 1;
  }
}

// What a record holds besides its output: the time, level, target, message and field names.
constexpr std::size_t kRecordFrame = 200;

}  // namespace

ConsoleLog::ConsoleLog(std::string interface_name, std::string action_name, std::size_t limit)
    : interface_(std::move(interface_name)),
      action_(std::move(action_name)),
      limit_(limit),
      record_overhead_(kRecordFrame + 2 * (interface_.size() + action_.size())) {}

ConsoleLog::~ConsoleLog() { flush(); }

void ConsoleLog::write(int stream, std::string_view text) {
  if (dropping_ || text.empty()) return;
  const bool error = stream == 2;
  if (!pending_.empty() && error != pending_error_) flush();
  if (pending_.empty()) {
    pending_error_ = error;
    pending_since_ = Clock::now();
  }
  // What this record may still take: the limit less the records written, this one's frame and
  // what it holds already.
  const std::size_t taken = spent_ + record_overhead_ + pending_bytes_;
  std::size_t room = limit_ > taken ? limit_ - taken : 0;
  std::size_t keep = 0;
  for (; keep < text.size(); ++keep) {
    const std::size_t size = quoted_size(static_cast<unsigned char>(text[keep]));
    if (size > room) break;
    room -= size;
    pending_bytes_ += size;
  }
  if (keep < text.size()) {
    // Cut at the start of a character, never inside one.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    pending_.append(text.substr(0, keep));
    flush();
    dropping_ = true;
    CORVANE_WARN(kTarget, "script console output truncated: the rest of this run's is dropped",
                 {"interface", interface_}, {"action", action_},
                 {"limit_bytes", static_cast<std::uint64_t>(limit_)});
    return;
  }
  pending_.append(text);
  if (pending_bytes_ >= kGatherBytes || Clock::now() - pending_since_ >= kGatherTime) flush();
}

void ConsoleLog::flush() {
  if (pending_.empty()) return;
  std::string_view output = pending_;
  if (output.ends_with('\n')) output.remove_suffix(1);
  const auto level = pending_error_ ? log::Level::Warn : log::Level::Info;
  if (log::enabled(level, kTarget)) {
    CORVANE_LOG(level, kTarget, {"message", "script console output"}, {"interface", interface_},
                {"action", action_}, {"stream", pending_error_ ? "stderr" : "stdout"},
                {"output", output});
    spent_ += record_overhead_ + pending_bytes_;
  }
  pending_.clear();
  pending_bytes_ = 0;
}

}  // namespace corvane::script
