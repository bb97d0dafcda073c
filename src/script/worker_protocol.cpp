/*
 * Carries one request to a script worker and turns its two reply lines into a result.
 * exchange_with_worker sends the prepared line, closes the input, then has a LineReader fetch the
 * greeting and the answer; the greeting must be accepted before the answer is read. The reader
 * keeps bytes received past a newline, so both lines must come through the same instance. Failures
 * of the pipe and of parsing come back as text in std::expected. No timeout is applied here.
 */
#include "script/worker_protocol.hpp"

#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/file_text.hpp"
#include "core/json_cursor.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace corvane::script {

namespace {

namespace asio = boost::asio;

const char* kind_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
    default: return "number";
  }
}

// Optional members let the parser tell a field not yet seen from one holding an empty string or
// false; the duplicate and missing checks rely on that.
struct Hello {
  std::optional<std::string> runtime, language, version, engine;
  std::optional<bool> npm;
};

// The position in this list is the field index shared by set_field, has_field and the array form,
// so a new order here means changing all of them.
constexpr std::string_view kHelloFields[] = {"runtime", "language", "version", "engine", "npm"};

// Stores field `index` of a Hello from `v`, or says why it does not fit.
std::optional<std::string> set_field(Hello& h, std::size_t index, const boost::json::value& v) {
  if (index == 4) {
    if (!v.is_bool()) return fmt::format("invalid type: {}, expected a boolean", kind_name(v));
    h.npm = v.get_bool();
    return std::nullopt;
  }
  if (!v.is_string()) return fmt::format("invalid type: {}, expected a string", kind_name(v));
  // Same order as the first four names of kHelloFields. Index 4 has returned above, and callers
  // pass nothing higher.
  std::optional<std::string>* slots[] = {&h.runtime, &h.language, &h.version, &h.engine};
  *slots[index] = std::string(v.get_string());
  return std::nullopt;
}

bool has_field(const Hello& h, std::size_t index) {
  switch (index) {
    case 0: return h.runtime.has_value();
    case 1: return h.language.has_value();
    case 2: return h.version.has_value();
    case 3: return h.engine.has_value();
    default: return h.npm.has_value();
  }
}

// A Hello as an object (members in any order, others ignored, none twice) or as an array of the
// five values in order.
std::expected<Hello, std::string> parse_hello(std::string_view line) {
  json::JsonCursor c(line);
  const auto fail = [](const json::JsonReadError& e) { return std::unexpected(e.text()); };
  auto kind = c.peek_kind();
  if (!kind) return fail(kind.error());
  Hello h;
  if (*kind == json::JsonKind::Object) {
    if (auto open = c.next_value(); !open) return fail(open.error());
    for (;;) {
      auto key = c.next_key();
      if (!key) return fail(key.error());
      if (!*key) break;
      const std::string name(**key);
      if (auto colon = c.read_colon(); !colon) return fail(colon.error());
      std::size_t index = 0;
      while (index < 5 && kHelloFields[index] != name) ++index;
      if (index == 5) {
        if (auto skipped = c.skip_value(); !skipped) return fail(skipped.error());
        continue;
      }
      // Tested before the value is read, so a repeated field is refused whatever it holds.
      // Repeated unknown members do not get this far.
      if (has_field(h, index)) return std::unexpected(fmt::format("duplicate field `{}`", name));
      auto value = json::read_value(c);
      if (!value) return fail(value.error());
      if (auto wrong = set_field(h, index, *value)) return std::unexpected(*wrong);
    }
    if (auto closed = c.end_object(); !closed) return fail(closed.error());
    // Reports the first gap in list order: with only `runtime` given, the text names `language`.
    for (std::size_t i = 0; i < 5; ++i) {
      if (!has_field(h, i)) return std::unexpected(fmt::format("missing field `{}`", kHelloFields[i]));
    }
  } else if (*kind == json::JsonKind::Array) {
    auto whole = json::read_value(c);
    if (!whole) return fail(whole.error());
    const auto& list = whole->get_array();
    if (list.size() != 5) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct Hello with 5 elements", list.size()));
    }
    // Position alone decides the field: `["a","js","1","b",true]` gives runtime a, language js,
    // version 1, engine b and npm true.
    for (std::size_t i = 0; i < 5; ++i) {
      if (auto wrong = set_field(h, i, list[i])) return std::unexpected(*wrong);
    }
  } else {
    auto whole = json::read_value(c);
    if (!whole) return fail(whole.error());
    return std::unexpected(fmt::format("invalid type: {}, expected struct Hello", kind_name(*whole)));
  }
  if (auto end = c.finish(); !end) return fail(end.error());
  return h;
}

enum class LineEnd { Line, Eof, Failed, TooLong };

// How one expected line is bounded and what its failures read.
struct ExpectedLine {
  std::size_t cap;
  const char* read_failed;  // followed by the system's error text
  const char* ended;
  const char* name;  // "greeting" or "answer"
};

// Reads lines from a pipe through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(asio::posix::stream_descriptor& pipe) : pipe_(pipe) {}

  // Searches the buffered bytes before reading more, so a line that arrived together with the
  // previous one is returned without touching the pipe. `error` is set only for Failed.
  asio::awaitable<LineEnd> next(std::string& line, std::size_t cap, std::string& error) {
    for (;;) {
      const auto newline = pending_.find('\n', scanned_);
      if (newline != std::string::npos) {
        line.assign(pending_, 0, newline);
        pending_.erase(0, newline + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return LineEnd::Line;
      }
      // These bytes hold no newline, so the next search starts behind them and a long line is not
      // rescanned after each read.
      scanned_ = pending_.size();
      // Tested before each further read, so an endless line cannot grow the buffer without limit.
      // Standing ahead of the end-of-file branch, it covers an unterminated last line too.
      if (pending_.size() > cap) co_return LineEnd::TooLong;
      if (eof_) {
        // After end of file an unterminated remainder still counts as a line; the following call
        // finds the buffer empty and returns Eof.
        if (pending_.empty()) co_return LineEnd::Eof;
        line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return LineEnd::Line;
      }
      char buffer[8192];
      boost::system::error_code ec;
      const std::size_t n = co_await pipe_.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      // End of file is remembered, not returned at once: the loop goes round again to hand out
      // what is still buffered.
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        error = files::os_error_text(std::error_code(ec.value(), std::system_category()));
        co_return LineEnd::Failed;
      }
      pending_.append(buffer, n);
    }
  }

  // The next line, or the failure text of `expected`.
  asio::awaitable<std::expected<std::string, std::string>> expect(ExpectedLine expected) {
    std::string line, error;
    switch (co_await next(line, expected.cap, error)) {
      case LineEnd::Line:
        co_return line;
      case LineEnd::Failed:
        co_return std::unexpected(expected.read_failed + error);
      case LineEnd::Eof:
        co_return std::unexpected(std::string(expected.ended));
      case LineEnd::TooLong:
        break;
    }
    co_return std::unexpected(
        fmt::format("the script runtime sent an unreadable {}: the line is longer than {} bytes",
                    expected.name, expected.cap));
  }

 private:
  asio::posix::stream_descriptor& pipe_;
  std::string pending_;
  // Length of the front part of pending_ already searched for a newline; it returns to 0 whenever
  // a line is taken out.
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

// JSON escapes line breaks inside the source, so the line feed appended here is the only one and
// marks the end of the request.
std::string encode_request(const ScriptRequest& r) {
  boost::json::object limits;
  limits["timeout_ms"] = r.timeout_ms;
  limits["memory_bytes"] = r.memory_bytes;
  boost::json::object request;
  request["id"] = 1;
  request["source"] = r.source;
  request["mode"] = r.each_item ? "each_item" : "all_items";
  request["limits"] = std::move(limits);
  request["items"] = r.items;
  request["actions"] = r.actions;
  request["meta"] = r.meta;
  std::string line = json::to_text(request);
  line.push_back('\n');
  return line;
}

std::expected<void, std::string> check_greeting(std::string_view line) {
  auto hello = parse_hello(line);
  if (!hello) return std::unexpected("the script runtime sent an unreadable greeting: " + hello.error());
  if (*hello->language != "js") {
    return std::unexpected(fmt::format("the installed runtime '{}' {} serves '{}', not 'js'",
                                       *hello->runtime, *hello->version, *hello->language));
  }
  return {};
}

std::expected<boost::json::value, std::string> read_answer(std::string_view line) {
  constexpr std::string_view kPrefix = "the script runtime sent an unreadable answer: ";
  auto parsed = json::read_json(line, 512);
  if (!parsed) return std::unexpected(std::string(kPrefix) + parsed.error().text());
  const auto* object = parsed->if_object();
  const boost::json::value* id = object ? object->if_contains("id") : nullptr;
  // An integer may be held signed or unsigned, so both forms are tested: 1 passes in either, -1
  // and a string do not.
  const bool id_fits = id && (id->is_uint64() || (id->is_int64() && id->get_int64() >= 0));
  if (id_fits) {
    // `value` wins when both members are present, and a null value is still a result. An `error`
    // string is passed on without the prefix, since it is a readable answer that reports a
    // failure.
    if (auto* value = object->if_contains("value")) return *value;
    if (auto* error = object->if_contains("error"); error && error->is_string()) {
      return std::unexpected(std::string(error->get_string()));
    }
  }
  return std::unexpected(std::string(kPrefix) +
                         "data did not match any variant of untagged enum Response");
}

// request_line is taken by value because asio::buffer only refers to its bytes, which must stay
// alive in the coroutine frame until the write completes.
asio::awaitable<std::expected<boost::json::value, std::string>> exchange_with_worker(
    int input_fd, int output_fd, std::string request_line) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor input(executor, input_fd);
  asio::posix::stream_descriptor output(executor, output_fd);

  boost::system::error_code ec;
  const std::size_t written = co_await asio::async_write(
      input, asio::buffer(request_line), asio::redirect_error(asio::use_awaitable, ec));
  // An empty request writes 0 bytes without raising an error; EIO then supplies the reason for the
  // message.
  if (ec || written == 0) {
    const int code = ec ? ec.value() : EIO;
    co_return std::unexpected("could not send the script to the runtime: " +
                              files::os_error_text(code));
  }
  // Closing the pipe lets the worker see the end of its input. The result of the close is not
  // examined.
  input.close(ec);

  LineReader reader(output);
  auto greeting = co_await reader.expect(
      {kGreetingLineCap, "the script runtime did not start: ",
       "the script runtime exited before it identified itself", "greeting"});
  if (!greeting) co_return std::unexpected(std::move(greeting.error()));
  if (auto greeted = check_greeting(*greeting); !greeted) co_return std::unexpected(greeted.error());
  auto answer = co_await reader.expect({kAnswerLineCap, "the script runtime stopped responding: ",
                                        "the script runtime exited without answering", "answer"});
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_answer(*answer);
}

}  // namespace corvane::script
