#include "script/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <quickjs.h>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "script/assets.hpp"
#include "script/console_log.hpp"
#include "script/intl_host.hpp"
#include "script/open_ends.hpp"

namespace corvane::script {

namespace {

using Clock = std::chrono::steady_clock;

// ---- Sources compiled once per process ---------------------------------------------------------

// A set-up script or module, compiled to bytecode the first time an execution needs the prelude:
// reading bytecode costs a small part of parsing the text (the Buffer module parses in about
// 5 ms, reads in 0.3 ms; luxon in 8 ms and 1 ms).
struct Compiled {
  std::string name;
  std::vector<std::uint8_t> bytecode;
};

// A built-in module whose globals are built on first use: its script, evaluated then, gives the
// object that holds them.
struct LazyModule {
  Compiled code;
  std::vector<const char*> globals;
};

struct Prelude {
  Compiled lazy;  // the helper that registers globals built on first use
  Compiled console;
  std::vector<LazyModule> modules;  // each named by its error word
  Compiled shims, intl, dates, bindings;
  Compiled hooks;          // evaluates to the functions the host calls between items
  Compiled buffer_module;  // evaluates to the npm module's exports
  Compiled luxon;
  std::string failure;  // set when a source did not compile
};

std::string buffer_module_text() {
  std::string text =
      "(function () {\n"
      "  const sources = {\n"
      "    'base64-js': function (module, exports) {\n";
  text += assets::base64_js();
  text += "\n    },\n    'ieee754': function (module, exports) {\n";
  text += assets::ieee754();
  text +=
      "\n    },\n  };\n"
      "  const loaded = {};\n"
      "  function require(name) {\n"
      "    if (!(name in loaded)) {\n"
      "      const module = { exports: {} };\n"
      "      sources[name](module, module.exports);\n"
      "      loaded[name] = module.exports;\n"
      "    }\n"
      "    return loaded[name];\n"
      "  }\n"
      "  const module = { exports: {} };\n"
      "  (function (module, exports, require) {\n";
  text += assets::buffer();
  text += "\n  })(module, module.exports, require);\n  return module.exports;\n})();\n";
  return text;
}

// What the host calls between items: the item bindings of `each_item`, the timer queue, and the
// outcome read back (an error text, whether the script finished, its result as JSON text).
constexpr std::string_view kHooks = R"(({
  bind(i) {
    globalThis.item = items[i];
    globalThis.$json = items[i] ? items[i].json : undefined;
    globalThis.$input.item = items[i];
    globalThis.$itemIndex = i;
  },
  nextDue: __cx_next_due,
  runDue: __cx_run_due,
  clearTimers: __cx_clear_timers,
  error: () => globalThis.__cx_error ?? null,
  errorStack: () => typeof globalThis.__cx_error_stack === "string" ? globalThis.__cx_error_stack : null,
  finished: () => globalThis.__cx_done === true,
  result: () => {
    try { return JSON.stringify(globalThis.__cx_out ?? null); }
    catch (e) { return JSON.stringify({ __unserialisable: String(e) }); }
  },
}))";

std::string take_exception_text(JSContext* ctx);

Compiled compile(JSContext* ctx, std::string name, std::string_view source, bool strict,
                 std::string& failure) {
  Compiled out{std::move(name), {}};
  const std::string text(source);
  int flags = JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY;
  if (strict) flags |= JS_EVAL_FLAG_STRICT;
  JSValue fn = JS_Eval(ctx, text.c_str(), text.size(), out.name.c_str(), flags);
  if (JS_IsException(fn)) {
    if (failure.empty()) failure = out.name + ": " + take_exception_text(ctx);
    return out;
  }
  std::size_t size = 0;
  std::uint8_t* bytes = JS_WriteObject(ctx, &size, fn, JS_WRITE_OBJ_BYTECODE);
  JS_FreeValue(ctx, fn);
  if (!bytes) {
    if (failure.empty()) failure = out.name + ": " + take_exception_text(ctx);
    return out;
  }
  out.bytecode.assign(bytes, bytes + size);
  js_free(ctx, bytes);
  return out;
}

const Prelude& prelude() {
  static const Prelude compiled = [] {
    Prelude p;
    JSRuntime* rt = JS_NewRuntime();
    JSContext* ctx = rt ? JS_NewContext(rt) : nullptr;
    if (!ctx) {
      p.failure = "could not start the script runtime: out of memory";
      if (rt) JS_FreeRuntime(rt);
      return p;
    }
    std::string& failure = p.failure;
    p.lazy = compile(ctx, "lazy", assets::lazy(), true, failure);
    p.modules.push_back({compile(ctx, "buffer", assets::blob(), true, failure),
                         {"atob", "btoa", "Blob", "File"}});
    p.console = compile(ctx, "console", assets::console_module(), true, failure);
    p.modules.push_back({compile(ctx, "url", assets::url(), true, failure), {"URL", "URLSearchParams"}});
    p.modules.push_back({compile(ctx, "abort", assets::abort_module(), true, failure),
                         {"AbortController", "AbortSignal"}});
    p.modules.push_back({compile(ctx, "exceptions", assets::exceptions(), true, failure),
                         {"DOMException"}});
    p.modules.push_back({compile(ctx, "encoding", assets::encoding(), true, failure),
                         {"TextEncoder", "TextDecoder", "FormData"}});
    p.modules.push_back({compile(ctx, "streams", assets::streams(), true, failure),
                         {"ReadableStream", "WritableStream", "TransformStream",
                          "TextEncoderStream", "TextDecoderStream"}});
    p.shims = compile(ctx, "shims", assets::shims(), true, failure);
    p.intl = compile(ctx, "intl", assets::intl(), true, failure);
    p.dates = compile(ctx, "date library", assets::dates(), true, failure);
    p.bindings = compile(ctx, "bindings", assets::bindings(), true, failure);
    p.hooks = compile(ctx, "eval_script", kHooks, true, failure);
    p.buffer_module = compile(ctx, "buffer", buffer_module_text(), false, failure);
    p.luxon = compile(ctx, "luxon", assets::luxon(), false, failure);
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
    return p;
  }();
  return compiled;
}

// ---- Memory ------------------------------------------------------------------------------------

// The engine's own accounting, as its default allocator keeps it, with the ceiling applied in two
// ways. This engine release mishandles a refused allocation on many paths (a half-made bound
// function freed, a label used after a failed resize, an error thrown as null whose backtrace
// throws again), and a refusal on one of them ends the process. So only large blocks (strings,
// arrays, buffers, whose refusal every path handles) are refused at the ceiling, as the
// catchable "out of memory" of the script; small blocks are still given, up to a margin above the
// ceiling, and the crossing noted, and the interrupt handler then stops the script.
struct MemoryNote {
  bool refused = false;   // a block was refused
  bool exceeded = false;  // small blocks went past the ceiling
};

constexpr std::size_t kMallocOverhead = 8;
constexpr std::size_t kLargeBlock = 64 * 1024;
constexpr std::size_t kSmallBlockMargin = 64 * 1024 * 1024;

// Whether the engine may grow by `grow` bytes (a block of that size).
bool may_grow(JSMallocState* s, std::size_t grow) {
  if (s->malloc_size + grow <= s->malloc_limit) return true;
  auto* note = static_cast<MemoryNote*>(s->opaque);
  const std::size_t hard = s->malloc_limit > SIZE_MAX - kSmallBlockMargin
                               ? SIZE_MAX
                               : s->malloc_limit + kSmallBlockMargin;
  if (grow < kLargeBlock && s->malloc_size + grow <= hard) {
    note->exceeded = true;
    return true;
  }
  note->refused = true;
  return false;
}

void* limited_malloc(JSMallocState* s, std::size_t size) {
  if (!may_grow(s, size)) return nullptr;
  void* p = std::malloc(size);
  if (!p) return nullptr;
  s->malloc_count++;
  s->malloc_size += ::malloc_usable_size(p) + kMallocOverhead;
  return p;
}

void limited_free(JSMallocState* s, void* p) {
  if (!p) return;
  s->malloc_count--;
  s->malloc_size -= ::malloc_usable_size(p) + kMallocOverhead;
  std::free(p);
}

void* limited_realloc(JSMallocState* s, void* p, std::size_t size) {
  if (!p) return size == 0 ? nullptr : limited_malloc(s, size);
  const std::size_t old_size = ::malloc_usable_size(p);
  if (size == 0) {
    s->malloc_count--;
    s->malloc_size -= old_size + kMallocOverhead;
    std::free(p);
    return nullptr;
  }
  if (size > old_size && !may_grow(s, size - old_size)) return nullptr;
  void* grown = std::realloc(p, size);
  if (!grown) return nullptr;
  s->malloc_size += ::malloc_usable_size(grown) - old_size;
  return grown;
}

std::size_t usable_size(const void* p) { return ::malloc_usable_size(const_cast<void*>(p)); }

const JSMallocFunctions kLimitedAllocator{limited_malloc, limited_free, limited_realloc,
                                          usable_size};

// ---- Values and exceptions ---------------------------------------------------------------------

std::optional<std::string> string_of(JSContext* ctx, JSValueConst v) {
  if (!JS_IsString(v)) return std::nullopt;
  std::size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (!s) return std::nullopt;
  std::string out(s, len);
  JS_FreeCString(ctx, s);
  return out;
}

// The `message` of a thrown error object when it is a string.
std::optional<std::string> error_message(JSContext* ctx, JSValueConst thrown) {
  if (!JS_IsObject(thrown) || !JS_IsError(ctx, thrown)) return std::nullopt;
  JSValue message = JS_GetPropertyStr(ctx, thrown, "message");
  auto text = string_of(ctx, message);
  JS_FreeValue(ctx, message);
  return text;
}

// The pending exception, consumed: its message, or what it reads as.
std::string take_exception_text(JSContext* ctx) {
  JSValue thrown = JS_GetException(ctx);
  std::string text;
  if (auto message = error_message(ctx, thrown)) {
    text = std::move(*message);
  } else if (JS_IsNull(thrown)) {
    text = "out of memory";
  } else {
    const char* s = JS_ToCString(ctx, thrown);
    text = s ? s : "unknown error";
    if (s) JS_FreeCString(ctx, s);
  }
  JS_FreeValue(ctx, thrown);
  return text;
}

// ---- One execution -----------------------------------------------------------------------------

// Reading an outcome past the deadline (an interval that ran to it, say) gets this long before
// the interrupt handler stops the reading too: the result may run a script's toJSON.
constexpr auto kReadGrace = std::chrono::seconds(1);

struct Execution {
  MemoryNote memory;
  ConsoleLog* console = nullptr;  // where `console` writes
  JSRuntime* rt = nullptr;
  JSContext* ctx = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  // What the interrupt handler compares with: the deadline, or a moment after it while an outcome
  // is read.
  Clock::time_point interrupt_at = Clock::time_point::max();

  JSValue hooks = JS_UNDEFINED;    // kHooks, evaluated once set-up is done
  JSValue compiled = JS_UNDEFINED;  // the wrapped script, compiled once for every item

  Execution() = default;
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;
  ~Execution() {
    if (ctx) {
      JS_FreeValue(ctx, hooks);
      JS_FreeValue(ctx, compiled);
      JS_FreeContext(ctx);
    }
    if (rt) JS_FreeRuntime(rt);
  }

  // Calls one of the hooks; its value, or nothing with the exception pending.
  std::optional<JSValue> call(const char* hook, int argc = 0, JSValue* argv = nullptr) {
    JSValue fn = JS_GetPropertyStr(ctx, hooks, hook);
    JSValue v = JS_Call(ctx, fn, hooks, argc, argv);
    JS_FreeValue(ctx, fn);
    if (JS_IsException(v)) return std::nullopt;
    return v;
  }
  std::optional<double> call_number(const char* hook) {
    auto v = call(hook);
    if (!v) return std::nullopt;
    double out = 0;
    const bool ok = JS_IsNumber(*v) && JS_ToFloat64(ctx, &out, *v) == 0;
    JS_FreeValue(ctx, *v);
    return ok ? std::optional<double>(out) : std::nullopt;
  }

  bool past_deadline() const { return Clock::now() >= deadline; }

  // Evaluates a text as a global script; the value, or nothing with the exception pending.
  // The engine wants the text NUL-terminated, which a std::string is.
  std::optional<JSValue> eval(const std::string& text, const char* file, bool strict = true) {
    const int flags = JS_EVAL_TYPE_GLOBAL | (strict ? JS_EVAL_FLAG_STRICT : 0);
    JSValue v = JS_Eval(ctx, text.c_str(), text.size(), file, flags);
    if (JS_IsException(v)) return std::nullopt;
    return v;
  }
  std::optional<double> number(const std::string& text) {
    auto v = eval(text, "eval_script");
    if (!v) return std::nullopt;
    double out = 0;
    const bool ok = JS_IsNumber(*v) && JS_ToFloat64(ctx, &out, *v) == 0;
    JS_FreeValue(ctx, *v);
    return ok ? std::optional<double>(out) : std::nullopt;
  }
  void discard_exception() { JS_FreeValue(ctx, JS_GetException(ctx)); }

  // Evaluates compiled bytecode in the global scope; the completion value or nothing.
  std::optional<JSValue> eval_compiled(const Compiled& compiled) {
    JSValue fn = JS_ReadObject(ctx, compiled.bytecode.data(), compiled.bytecode.size(),
                               JS_READ_OBJ_BYTECODE);
    if (JS_IsException(fn)) return std::nullopt;
    JSValue v = JS_EvalFunction(ctx, fn);
    if (JS_IsException(v)) return std::nullopt;
    return v;
  }
  // A set-up script under its name: "<name>: <message, or 'no message'>".
  std::optional<std::string> eval_named(const Compiled& compiled) {
    auto v = eval_compiled(compiled);
    if (v) {
      JS_FreeValue(ctx, *v);
      if (memory.exceeded) return compiled.name + ": out of memory";
      return std::nullopt;
    }
    JSValue thrown = JS_GetException(ctx);
    auto message = error_message(ctx, thrown);
    if (memory.refused || memory.exceeded) message = "out of memory";
    JS_FreeValue(ctx, thrown);
    return compiled.name + ": " + message.value_or("no message");
  }

  void set_global(const char* name, JSValue value) {
    JSValue global = JS_GetGlobalObject(ctx);
    JS_DefinePropertyValueStr(ctx, global, name, value, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
    JS_FreeValue(ctx, global);
  }
};

// Stops the script at its deadline, or once it has gone past its memory ceiling.
int interrupt_when_due(JSRuntime*, void* opaque) {
  const auto& e = *static_cast<const Execution*>(opaque);
  return e.memory.exceeded || Clock::now() > e.interrupt_at ? 1 : 0;
}

// ---- Natives -----------------------------------------------------------------------------------

JSValue throw_arguments(JSContext* ctx, int expected, int given) {
  return JS_ThrowTypeError(ctx, "expected %d arguments, got %d", expected, given);
}

// The four arguments of the date-time natives, or the engine's conversion error.
template <typename Native>
JSValue call_intl(JSContext* ctx, int argc, JSValueConst* argv, Native native) {
  if (argc < 4) return throw_arguments(ctx, 4, argc);
  static constexpr const char* kNames[] = {"locale", "options", "epoch_ms", "time_zone"};
  for (int i : {0, 1, 3}) {
    if (!JS_IsString(argv[i])) {
      return JS_ThrowTypeError(ctx, "cannot convert %s to a string", kNames[i]);
    }
  }
  if (!JS_IsNumber(argv[2])) return JS_ThrowTypeError(ctx, "cannot convert epoch_ms to a number");
  double epoch = 0;
  JS_ToFloat64(ctx, &epoch, argv[2]);
  auto locale = string_of(ctx, argv[0]);
  auto options = string_of(ctx, argv[1]);
  auto zone = string_of(ctx, argv[3]);
  if (!locale || !options || !zone) return JS_EXCEPTION;
  const std::string text = native(*locale, *options, epoch, *zone);
  return JS_NewStringLen(ctx, text.data(), text.size());
}

JSValue native_intl_format(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return call_intl(ctx, argc, argv, intl_format);
}

JSValue native_intl_parts(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return call_intl(ctx, argc, argv, intl_parts);
}

// The npm Buffer module, evaluated the first time a script reads `Buffer`.
JSValue native_buffer_module(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  JSValue fn = JS_ReadObject(ctx, prelude().buffer_module.bytecode.data(),
                             prelude().buffer_module.bytecode.size(), JS_READ_OBJ_BYTECODE);
  if (JS_IsException(fn)) return fn;
  JSValue exports = JS_EvalFunction(ctx, fn);
  if (JS_IsException(exports)) return exports;
  JSValue buffer = JS_GetPropertyStr(ctx, exports, "Buffer");
  JS_FreeValue(ctx, exports);
  return buffer;
}

// The globals of a built-in module, built the first time a script reads one of them.
JSValue native_module(JSContext* ctx, JSValueConst, int, JSValueConst*, int index) {
  const Compiled& code = prelude().modules[static_cast<std::size_t>(index)].code;
  JSValue fn = JS_ReadObject(ctx, code.bytecode.data(), code.bytecode.size(), JS_READ_OBJ_BYTECODE);
  if (JS_IsException(fn)) return fn;
  return JS_EvalFunction(ctx, fn);
}

// luxon, evaluated in the global scope (defining `luxon`) on the first read of a date class.
JSValue native_luxon_load(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  JSValue fn = JS_ReadObject(ctx, prelude().luxon.bytecode.data(), prelude().luxon.bytecode.size(),
                             JS_READ_OBJ_BYTECODE);
  if (JS_IsException(fn)) return fn;
  JSValue done = JS_EvalFunction(ctx, fn);
  if (JS_IsException(done)) return done;
  JS_FreeValue(ctx, done);
  return JS_UNDEFINED;
}

// One console line: stream 1 is standard output, 2 standard error; a third argument that is true
// writes the text without a line feed. The lines go to the execution's console log.
JSValue native_console_write(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 2) return throw_arguments(ctx, 2, argc);
  int stream = 1;
  JS_ToInt32(ctx, &stream, argv[0]);
  auto text = string_of(ctx, argv[1]);
  if (!text) return JS_ThrowTypeError(ctx, "cannot convert text to a string");
  if (argc < 3 || !JS_ToBool(ctx, argv[2])) text->push_back('\n');
  auto* e = static_cast<Execution*>(JS_GetContextOpaque(ctx));
  if (e && e->console) e->console->write(stream, *text);
  return JS_UNDEFINED;
}

void install_native(Execution& e, const char* name, JSCFunction* fn, int length) {
  e.set_global(name, JS_NewCFunction(e.ctx, fn, name, length));
}

// ---- The run -----------------------------------------------------------------------------------

// The `name` of one member of `meta` ("workflow": the interface, "node": the action).
std::string meta_name(const boost::json::value& meta, std::string_view member) {
  const auto* object = meta.if_object();
  const auto* part = object ? object->if_contains(member) : nullptr;
  const auto* named = part && part->is_object() ? part->get_object().if_contains("name") : nullptr;
  return named && named->is_string() ? std::string(named->get_string()) : std::string();
}

std::string timeout_text(std::uint64_t timeout_ms) { return script_timeout_text(timeout_ms); }

std::string memory_text(std::uint64_t memory_bytes) {
  return fmt::format("the script used more than its {} MiB of memory", memory_bytes / 1048576);
}

// Settled promises, then due timers, until nothing is left or the deadline stops it. True when
// the deadline stopped it: it passed, or the next timer falls after it.
bool drain_timers(Execution& e) {
  for (;;) {
    for (;;) {
      JSContext* job_ctx = nullptr;
      const int ran = JS_ExecutePendingJob(e.rt, &job_ctx);
      if (ran == 0) break;
      if (ran < 0) {
        if (job_ctx) JS_FreeValue(job_ctx, JS_GetException(job_ctx));
        return e.past_deadline();
      }
    }
    if (e.past_deadline()) return true;
    auto due = e.call_number("nextDue");
    if (!due) {
      e.discard_exception();
      return e.past_deadline();
    }
    if (*due < 0) return false;
    // The engine's Date.now() reads this clock.
    const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    if (*due > now) {
      const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*due - now)));
      if (Clock::now() + wait > e.deadline) return true;
      std::this_thread::sleep_for(wait);
    }
    auto ran = e.call_number("runDue");
    if (!ran) {
      e.discard_exception();
      return e.past_deadline();
    }
    if (*ran == 0) return false;
  }
}

// The outcome of one item once its jobs and timers are drained.
std::expected<boost::json::value, std::string> read_outcome(Execution& e, bool stopped_by_deadline,
                                                            const ScriptRun& run) {
  const std::uint64_t timeout_ms = run.timeout_ms;
  // Stopped for going past its ceiling in its own code: the script's out-of-memory error, the
  // same as when a large block is refused.
  if (e.memory.exceeded) return std::unexpected(std::string("out of memory"));
  e.interrupt_at = std::max(e.deadline, Clock::now() + kReadGrace);
  struct Restore {
    Execution& e;
    ~Restore() { e.interrupt_at = e.deadline; }
  } restore{e};
  if (auto error = e.call("error")) {
    auto text = string_of(e.ctx, *error);
    JS_FreeValue(e.ctx, *error);
    if (text) {
      if (e.past_deadline()) return std::unexpected(timeout_text(timeout_ms));
      // Short of memory the engine words its failures erratically.
      if (e.memory.refused && *text != "out of memory") {
        return std::unexpected(memory_text(run.memory_bytes));
      }
      std::optional<std::string> stack;
      if (auto held = e.call("errorStack")) {
        stack = string_of(e.ctx, *held);
        JS_FreeValue(e.ctx, *held);
      } else {
        e.discard_exception();
      }
      return std::unexpected(*text + script_place(stack.value_or(""), run.source));
    }
  } else {
    e.discard_exception();
  }
  // A script that has neither returned nor thrown when the deadline ends the drain did not finish.
  if (stopped_by_deadline || e.past_deadline()) {
    auto done = e.call("finished");
    const bool finished = done && JS_ToBool(e.ctx, *done) == 1;
    if (done) JS_FreeValue(e.ctx, *done);
    else e.discard_exception();
    if (!finished) return std::unexpected(timeout_text(timeout_ms));
  }
  auto text = e.call("result");
  if (!text) {
    return std::unexpected("the script's result could not be read: " + take_exception_text(e.ctx));
  }
  auto json_text = string_of(e.ctx, *text);
  const bool undefined = JS_IsUndefined(*text);
  JS_FreeValue(e.ctx, *text);
  if (!json_text) {
    return std::unexpected(std::string("the script's result could not be read: ") +
                           (undefined ? "it has no JSON form" : "it is not a JSON text"));
  }
  auto parsed = json::read_json(*json_text, 512);
  if (!parsed) {
    return std::unexpected("the script's result was not valid JSON: " + parsed.error().message);
  }
  return std::move(*parsed);
}

// Empties the timer queue once an outcome is in, under the same grace as the reading.
void clear_timers(Execution& e) {
  e.interrupt_at = std::max(e.deadline, Clock::now() + kReadGrace);
  if (auto v = e.call("clearTimers")) JS_FreeValue(e.ctx, *v);
  else e.discard_exception();
  e.interrupt_at = e.deadline;
}

// The `stack` of a thrown error object, empty for any other value.
std::string stack_of(JSContext* ctx, JSValueConst thrown) {
  if (!JS_IsObject(thrown) || !JS_IsError(ctx, thrown)) return {};
  JSValue stack = JS_GetPropertyStr(ctx, thrown, "stack");
  auto text = string_of(ctx, stack);
  JS_FreeValue(ctx, stack);
  return text.value_or("");
}

// `parsing`: the failure is the compilation's, whose fault may lie past the script's own lines.
std::string describe_eval_error(Execution& e, Clock::time_point started, std::uint64_t timeout_ms,
                                std::uint64_t memory_bytes, std::string_view source, bool parsing) {
  JSValue thrown = JS_GetException(e.ctx);
  const auto elapsed = Clock::now() - started;
  std::string text;
  const bool spent = timeout_ms <= kLongestLimitMs && elapsed >= std::chrono::milliseconds(timeout_ms);
  if (spent || e.past_deadline()) {
    text = timeout_text(timeout_ms);
  } else if (e.memory.exceeded) {
    text = "out of memory";
  } else if (JS_IsNull(thrown) || e.memory.refused) {
    text = memory_text(memory_bytes);
  } else {
    text = error_message(e.ctx, thrown).value_or("the script failed");
    constexpr std::string_view kUnexpected = "unexpected token in expression: ";
    if (text.starts_with(kUnexpected)) text = "Unexpected token " + text.substr(kUnexpected.size());
    const std::string place = script_place(stack_of(e.ctx, thrown), source);
    // A fault the parser meets only in the wrapping's lines is one the script left open (or closed
    // once too often): the engine's words name the wrapping's tokens, not the script's.
    text = parsing && place.empty() ? failure_past_the_end(source) : text + place;
  }
  JS_FreeValue(e.ctx, thrown);
  return text;
}

// The lines the wrapping puts before the script's own first line.
constexpr long kWrappedLinesBefore = 3;

std::string wrap_source(std::string_view source) {
  std::string out;
  out.reserve(source.size() + 400);
  out +=
      "globalThis.__cx_out = undefined; globalThis.__cx_error = undefined; "
      "globalThis.__cx_done = undefined;\n"
      "(async () => { try { globalThis.__cx_out = await (async function () {\n"
      "with (__cxShadow) {\n";
  out += source;
  out +=
      "\n}\n"
      "})(); }\n"
      "catch (e) { try { globalThis.__cx_error = __cx_err(e); } catch (_) { globalThis.__cx_error "
      "= \"the script failed\"; } }\n"
      "globalThis.__cx_done = true; })();\n";
  return out;
}

std::optional<std::string> set_up(Execution& e, const ScriptRun& run) {
  const Prelude& p = prelude();
  if (!p.failure.empty()) return p.failure;

  const auto failed_as = [&e](const std::string& name) {
    std::string text = take_exception_text(e.ctx);
    return name + ": " + (e.memory.refused || e.memory.exceeded ? "out of memory" : text);
  };
  install_native(e, "__cx_buffer_module", native_buffer_module, 0);
  install_native(e, "__cx_console_write", native_console_write, 3);
  for (const Compiled* eager : {&p.lazy, &p.console}) {
    if (auto failed = e.eval_named(*eager)) return failed;
  }
  // The other modules register their globals; each is built when a script first reads one.
  JSValue global = JS_GetGlobalObject(e.ctx);
  JSValue lazy = JS_GetPropertyStr(e.ctx, global, "__cx_lazy");
  JS_FreeValue(e.ctx, global);
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < p.modules.size() && !failure; ++i) {
    const LazyModule& module = p.modules[i];
    JSValue names = JS_NewArray(e.ctx);
    for (std::uint32_t n = 0; n < module.globals.size(); ++n) {
      JS_SetPropertyUint32(e.ctx, names, n, JS_NewString(e.ctx, module.globals[n]));
    }
    JSValue args[2] = {names, JS_NewCFunctionMagic(e.ctx, native_module, module.code.name.c_str(), 0,
                                                   JS_CFUNC_generic_magic, static_cast<int>(i))};
    JSValue registered = JS_Call(e.ctx, lazy, JS_UNDEFINED, 2, args);
    if (JS_IsException(registered)) failure = failed_as(module.code.name);
    else if (e.memory.exceeded) failure = module.code.name + ": out of memory";
    JS_FreeValue(e.ctx, registered);
    JS_FreeValue(e.ctx, args[0]);
    JS_FreeValue(e.ctx, args[1]);
  }
  JS_FreeValue(e.ctx, lazy);
  if (failure) return failure;
  install_native(e, "__cx_intl_parts", native_intl_parts, 4);
  install_native(e, "__cx_intl_format", native_intl_format, 4);
  if (auto failed = e.eval_named(p.shims)) return failed;
  if (auto failed = e.eval_named(p.intl)) return failed;
  install_native(e, "__cx_luxon_load", native_luxon_load, 0);
  if (auto failed = e.eval_named(p.dates)) return failed;

  boost::json::object payload;
  payload["items"] = run.items;
  payload["actions"] = run.actions;
  payload["meta"] = run.meta;
  const std::string text = json::to_text(payload);
  e.set_global("__cx_payload", JS_NewStringLen(e.ctx, text.data(), text.size()));
  if (auto failed = e.eval_named(p.bindings)) return failed;
  if (auto hooks = e.eval_compiled(p.hooks)) e.hooks = *hooks;
  else return failed_as("eval_script");
  if (e.memory.exceeded) return std::string("eval_script: out of memory");
  return std::nullopt;
}

}  // namespace

std::string script_place(std::string_view stack, std::string_view source) {
  // The script's lines as the engine counts them: "\r\n", "\r" and "\n" each end one.
  long lines = 1;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\n' || (source[i] == '\r' && (i + 1 == source.size() || source[i + 1] != '\n'))) {
      ++lines;
    }
  }
  constexpr std::string_view kName = "eval_script:";
  const auto number = [&](std::size_t& at) {
    long n = 0;
    const std::size_t from = at;
    while (at < stack.size() && stack[at] >= '0' && stack[at] <= '9' && at - from < 9) {
      n = n * 10 + (stack[at++] - '0');
    }
    return at > from ? n : -1;
  };
  for (auto at = stack.find(kName); at != std::string_view::npos; at = stack.find(kName, at)) {
    at += kName.size();
    const long line = number(at) - kWrappedLinesBefore;
    long column = -1;
    if (at < stack.size() && stack[at] == ':') {
      ++at;
      column = number(at);
    }
    if (line < 1 || line > lines) continue;  // the wrapping's own lines, or the host's hooks
    if (column > 0) return fmt::format(" at line {}, column {}", line, column);
    return fmt::format(" at line {}", line);
  }
  return {};
}

std::string script_timeout_text(std::uint64_t timeout_ms) {
  return fmt::format("the script did not finish within {}ms", timeout_ms);
}

std::expected<boost::json::value, std::string> run_script_embedded(ScriptRun run) {
  // The engine reads sources up to their first NUL; one inside would hide the rest of the script.
  if (auto at = run.source.find('\0'); at != std::string::npos) {
    return std::unexpected(
        fmt::format("the script contains a NUL character (at byte {}), which cannot be run", at));
  }

  // The deadline counts from when the run asked for a thread.
  const auto budget = std::chrono::milliseconds(std::min(run.timeout_ms, kLongestLimitMs));
  if (run.timeout_ms <= kLongestLimitMs && run.queued >= budget) {
    return std::unexpected(timeout_text(run.timeout_ms));
  }

  // Outlives the execution, so that what the script wrote is logged once it has ended.
  ConsoleLog console(meta_name(run.meta, "workflow"), meta_name(run.meta, "node"));
  Execution e;
  e.console = &console;
  e.rt = JS_NewRuntime2(&kLimitedAllocator, &e.memory);
  if (!e.rt) return std::unexpected(std::string("could not start the script runtime: out of memory"));
  JS_SetMaxStackSize(e.rt, kScriptStackBytes);
  // The ceiling applies from the context on: this engine release recurses without end when it
  // runs out of memory half-way through building a context's built-ins. What the context took
  // counts against the ceiling all the same.
  e.ctx = JS_NewContext(e.rt);
  if (!e.ctx) return std::unexpected(std::string("could not start the script context: out of memory"));
  JS_SetContextOpaque(e.ctx, &e);
  if (run.memory_bytes > 0) {
    JS_SetMemoryLimit(e.rt, static_cast<std::size_t>(std::min<std::uint64_t>(
                                run.memory_bytes, std::numeric_limits<std::size_t>::max())));
  }
  if (auto failed = set_up(e, run)) return std::unexpected(std::move(*failed));

  const std::string wrapped = wrap_source(run.source);
  const auto now = Clock::now();
  e.deadline = run.timeout_ms > kLongestLimitMs
                   ? Clock::time_point::max()
                   : now + std::chrono::duration_cast<Clock::duration>(budget - run.queued);
  e.interrupt_at = e.deadline;
  JS_SetInterruptHandler(e.rt, interrupt_when_due, &e);

  int count = 1;
  if (run.each_item) {
    auto length = e.number("items.length");
    if (!length) e.discard_exception();
    const double n = length && std::isfinite(*length) ? std::trunc(*length) : 0;
    count = static_cast<int>(std::clamp(n, -2147483648.0, 2147483647.0));
    if (count < 1) return boost::json::value(boost::json::array());
  }

  const auto started = Clock::now();
  const auto failed = [&](bool parsing) {
    return std::unexpected(
        describe_eval_error(e, started, run.timeout_ms, run.memory_bytes, run.source, parsing));
  };
  // Parsed once, run once per item.
  e.compiled = JS_Eval(e.ctx, wrapped.c_str(), wrapped.size(), "eval_script",
                       JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(e.compiled)) {
    e.compiled = JS_UNDEFINED;
    return failed(true);
  }
  boost::json::array results;
  for (int i = 0; i < count; ++i) {
    if (run.each_item) {
      JSValue index = JS_NewInt32(e.ctx, i);
      auto bound = e.call("bind", 1, &index);
      if (!bound) return failed(false);
      JS_FreeValue(e.ctx, *bound);
    }
    JSValue v = JS_EvalFunction(e.ctx, JS_DupValue(e.ctx, e.compiled));
    if (JS_IsException(v)) return failed(false);
    JS_FreeValue(e.ctx, v);
    const bool stopped = drain_timers(e);
    auto outcome = read_outcome(e, stopped, run);
    if (!outcome) {
      clear_timers(e);
      return std::unexpected(std::move(outcome.error()));
    }
    results.push_back(std::move(*outcome));
  }
  clear_timers(e);
  if (run.each_item) return boost::json::value(std::move(results));
  return std::move(results.front());
}

}  // namespace corvane::script
