#pragma once
// What a script writes with `console`: records of the program's log, never raw lines on its
// standard streams, so that nothing a script writes can read as a line of the server's own. The
// lines of one stream go out together in the `output` field of one record (message "script
// console output", target corvane_script::console; INFO for standard output, WARN for standard
// error, with the interface and the action) once 64 KiB of them have gathered, a second after the
// first of them, when the stream changes and when the run ends. One run adds at most `limit`
// bytes to the log; a last record then says that the rest was dropped.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::script {

inline constexpr std::size_t kConsoleLimitBytes = std::size_t{1} << 20;

class ConsoleLog {
 public:
  ConsoleLog(std::string interface_name, std::string action_name,
             std::size_t limit = kConsoleLimitBytes);
  ~ConsoleLog();
  ConsoleLog(const ConsoleLog&) = delete;
  ConsoleLog& operator=(const ConsoleLog&) = delete;

  // One console call's text, its line feed included; stream 2 is standard error, any other
  // standard output.
  void write(int stream, std::string_view text);
  // Writes what has gathered.
  void flush();

 private:
  using Clock = std::chrono::steady_clock;

  std::string interface_;
  std::string action_;
  std::size_t limit_;
  std::size_t record_overhead_;  // a record's bytes besides its output
  std::size_t spent_ = 0;        // bytes of the records written
  bool dropping_ = false;        // past the limit: the rest is dropped
  bool pending_error_ = false;   // the stream of what has gathered
  std::string pending_;
  std::size_t pending_bytes_ = 0;  // its size once written into a record
  Clock::time_point pending_since_{};
};

}  // namespace corvane::script
