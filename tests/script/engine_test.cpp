// The embedded engine end to end: scripts with their payload in, values or error texts out.
// Tables group the behaviours: results and payload globals, error wording, the shims, the date
// library and Intl, and the limits that keep a script from harming the process.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "script/engine.hpp"
#include "support/log_lines.hpp"

namespace corvane::script {
namespace {

using boost::json::value;

// Builds the run that the tests start from. Fields set here are defaults only: a test that needs
// other actions, a short deadline, a memory ceiling or a run per item changes the returned object
// before handing it to outcome(). Fields not set here keep whatever ScriptRun gives them.
ScriptRun script(std::string source, value items = nullptr) {
  ScriptRun run;
  run.source = std::move(source);
  run.items = std::move(items);
  // An object with no names in it, so a lookup such as $('missing') finds nothing. A
  // default-constructed JSON value would be null, not an object.
  run.actions = boost::json::object{};
  // These names come back in two places: as $workflow.name and $node.name inside the script, and
  // as the interface "orders" and the action "shape" on its console records. ResultsAndPayload and
  // ConsoleWritesLines compare against them, so a change here has to be made there too.
  run.meta = boost::json::parse(
      R"({"workflow":{"name":"orders"},"execution":{},"node":{"name":"shape"}})");
  // Generous: some cases build deep values, which takes a while on a loaded machine.
  run.timeout_ms = 60'000;
  return run;
}

// "ok <compact JSON>" or "error <text>".
std::string outcome(ScriptRun run) {
  // The run is consumed: it is moved into the engine, so a test that wants a second run assigns a
  // new one first. The prefix keeps a failure apart from a returned string with the same words:
  // throwing 'plain' gives error plain, while returning it would give ok "plain", quotes included.
  auto result = run_script_embedded(std::move(run));
  return result ? "ok " + json::to_text(*result) : "error " + result.error();
}

// For cases where only the source and the items differ from the defaults. Null items are the
// default, which suits scripts that never look at their payload.
std::string run_js(std::string source, value items = nullptr) {
  return outcome(script(std::move(source), std::move(items)));
}

// The outcome without the place a failure's text ends with (" at line L, column C"), for the
// cases about wording; ScriptEngine.FailuresNameTheirPlace checks the places themselves.
std::string worded(std::string text) {
  static const std::regex place(" at line [0-9]+(, column [0-9]+)?$");
  return std::regex_replace(text, place, "");
}

// One row of a table: `expected` is compared with what outcome() returns, so it starts with ok or
// error. As `source` is a plain C string, a script with a NUL in it would be cut there; Limits
// therefore builds that one as a std::string with an explicit length.
struct Case {
  const char* why;
  const char* source;
  const char* expected;
};

// The wording cases compare the words alone; `words` false compares the whole text.
void check(const std::vector<Case>& cases, const value& items = nullptr, bool words = true) {
  // A row that does not match is reported with its `why` and the loop goes on, so one run of the
  // test shows all the rows that differ.
  for (const auto& c : cases) {
    // The items are copied for each row, and each row is a run of its own, so no row can see what
    // an earlier one did to its payload.
    const std::string got = run_js(c.source, items);
    // With `words` true a wrong or absent place goes unnoticed, which is why the cases about
    // places pass false.
    EXPECT_EQ(words ? worded(got) : got, c.expected) << c.why;
  }
}

// Without each_item the script runs once for the whole list, and $json and $input.item both stand
// for the first item. The returned value is turned into JSON, and the rows cover the values that
// JSON cannot hold: a cycle becomes a marker object, undefined becomes null, and a bare function
// is an error.
TEST(ScriptEngine, ResultsAndPayload) {
  // Two items with different ids, so that first and last cannot be mistaken for each other.
  const value items = boost::json::parse(R"([{"id":1,"n":"a"},{"id":2,"n":"b"}])");
  check({
            {"nothing returned is null", "let x = 1;", "ok null"},
            {"a returned value", "return 1 + 2;", "ok 3"},
            {"items come wrapped", "return items;", R"(ok [{"json":{"id":1,"n":"a"}},{"json":{"id":2,"n":"b"}}])"},
            {"$json is the first item", "return $json.n;", R"(ok "a")"},
            {"$input accessors", "return [$input.all().length, $input.first().json.id, $input.last().json.id, $input.item.json.id];", "ok [2,1,2,1]"},
            {"meta globals", "return [$workflow.name, $node.name, $execution, $runIndex, $itemIndex];", R"(ok ["orders","shape",{},0,0])"},
            {"top-level await", "const v = await Promise.resolve(5); return v * 2;", "ok 10"},
            {"a cycle is a value, not an error", "const o = {}; o.o = o; return o;",
             R"(ok {"__unserialisable":"TypeError: circular reference"})"},
            {"undefined becomes null", "return undefined;", "ok null"},
            {"a function has no JSON form", "return () => 1;",
             "error the script's result could not be read: it has no JSON form"},
            {"an $ of no action is an empty list", "return $('missing').all();", "ok []"},
            {"the host's hand-overs are gone", "return [typeof __cx_payload, typeof __cx_lazy, typeof __cx_luxon_load, typeof __cx_buffer_module, typeof __cx_console_write];",
             R"(ok ["undefined","undefined","undefined","undefined","undefined"])"},
        },
        items);
  // A single value that is not a list is one item.
  EXPECT_EQ(run_js("return items.length + ':' + $json;", value(7)), R"(ok "1:7")");
  // An empty list gives no items at all, not one item that holds an empty list, so $json has
  // nothing to stand for and is undefined. The 7 above, in contrast, is wrapped as one item.
  EXPECT_EQ(run_js("return [items.length, $json === undefined];", boost::json::array()),
            "ok [0,true]");
}

// 32-bit integer arithmetic wraps as the language says; the engine computes it without
// overflowing a C int (which the sanitized build reports).
TEST(ScriptEngine, ThirtyTwoBitArithmeticWraps) {
  // Worked through: 0x12345678 * 123 is 37566647208; less 8 * 2^32 that leaves 3206908840, which
  // read as a signed 32-bit number is -1088058456. In the second row -6442450944 is -3 * 2^31, and
  // adding 2^33 gives 2^31, which wraps to -2147483648. The last value drops its fraction first,
  // to -2147483649, and then wraps to 2147483647.
  check({
      {"Math.imul keeps the low 32 bits",
       "return [Math.imul(0x12345678, 123), Math.imul(-5, 0x7fffffff), Math.imul(0xffffffff, 5)];",
       "ok [-1088058456,-2147483643,-5]"},
      {"doubles that wrap to the lowest 32-bit integer",
       "const d = [-2147483648, -6442450944, 2147483648 * 3, -2147483649.5];"
       "return [d[0] | 0, d[0] >>> 0, d[1] | 0, d[2] | 0, d[3] | 0];",
       "ok [-2147483648,2147483648,-2147483648,-2147483648,2147483647]"},
  });
}

// The value stored under a name decides how many items it yields: a list gives one for each
// element, a single object gives one, and null gives none. As with the run's own items, the values
// sit under `json`.
TEST(ScriptEngine, EarlierActionsByName) {
  auto run = script("return [$('fetch').all().map(i => i.json), $('one').first().json, $('none').all()];");
  run.actions = boost::json::parse(R"({"fetch":[1,2],"one":{"a":1},"none":null})");
  EXPECT_EQ(outcome(std::move(run)), R"(ok [[1,2],{"a":1},[]])");
}

// With each_item set the script is evaluated once per item, with $json and $itemIndex moving
// along, and the results are gathered in item order: 1 * 10 + 0, 2 * 10 + 1 and 3 * 10 + 2 make
// 10, 21 and 32.
TEST(ScriptEngine, EachItem) {
  const value items = boost::json::parse(R"([{"v":1},{"v":2},{"v":3}])");
  auto run = script("return $json.v * 10 + $itemIndex;", items);
  run.each_item = true;
  EXPECT_EQ(outcome(std::move(run)), "ok [10,21,32]");

  // The second item fails: its message ends the execution and the third never runs.
  run = script("if ($json.v === 2) throw new Error('bad ' + $json.v); globalThis.ran = (globalThis.ran||0)+1; return ran;", items);
  // The flag has to be set again, since the assignment replaced the whole run. The value already
  // returned for the first item does not show in the outcome: one failing item turns the result
  // into the error alone. Column 26 is where `new` stands in the source.
  run.each_item = true;
  EXPECT_EQ(outcome(std::move(run)), "error bad 2 at line 1, column 26");

  // An empty list and null both mean that there is nothing to run over. The script throws at once,
  // so a single evaluation would turn the expected empty list into an error.
  for (value none : {value(boost::json::array()), value(nullptr)}) {
    run = script("throw new Error('never runs');", none);
    run.each_item = true;
    EXPECT_EQ(outcome(std::move(run)), "ok []");
  }
}

// Wording is corrected in the text that leaves the engine, not in the error object the script
// holds. That is why a script that catches the error and returns its message sees "cannot read
// property 'x' of null", yet when it throws that message again inside a longer one, the part
// within is reworded on the way out. The timer row also shows that a throwing callback ends a run
// whose awaited promise would have resolved.
TEST(ScriptEngine, ErrorWording) {
  check({
      {"a thrown error's message", "throw new Error('nope');", "error nope"},
      {"a rejected promise", "await Promise.reject(new TypeError('late'));", "error late"},
      {"a thrown string", "throw 'plain';", "error plain"},
      {"reading a property of undefined", "const o = undefined; return o.id;",
       "error Cannot read properties of undefined (reading 'id')"},
      {"setting a property of null", "const o = null; o.id = 1;",
       "error Cannot set properties of null (setting 'id')"},
      {"spreading undefined", "return [...undefined];", "error undefined is not iterable"},
      {"the corrected wording inside a longer message",
       "try { null.x } catch (e) { throw new Error('wrapped: ' + e.message) }",
       "error wrapped: Cannot read properties of null (reading 'x')"},
      {"a caught error keeps the engine's wording", "try { null.x } catch (e) { return e.message }",
       R"(ok "cannot read property 'x' of null")"},
      {"a syntax error", "return 1 +* 2;", "error Unexpected token '*'"},
      {"calling undefined", "const f = undefined; f();", "error is not a function"},
      {"an error thrown by a timer callback", "setTimeout(() => { throw new Error('in timer') }, 1); await new Promise(r => setTimeout(r, 5)); return 1;",
       "error in timer"},
  });
}

// Most rows return nothing, as only the thrown text matters. The quoted input is shown whole when
// short; the long row keeps its first ten characters, x234567890, followed by three dots. The row
// with valid JSON passes a function as second argument and gets 2 and 3 for 1 and 2, which shows
// that it is still called.
TEST(ScriptEngine, JsonParseAndDateMessages) {
  check({
      {"empty text", "JSON.parse('')", "error Unexpected end of JSON input"},
      {"blank text", "JSON.parse('  ')", "error Unexpected end of JSON input"},
      {"a word that could have begun false", "JSON.parse('foo')",
       R"(error Unexpected token 'o', "foo" is not valid JSON)"},
      {"NaN", "JSON.parse('NaN')", R"(error "NaN" is not valid JSON)"},
      {"a broken object", "JSON.parse('{a:1}')", R"(error "{a:1}" is not valid JSON)"},
      {"long input is cut to ten characters",
       "JSON.parse('x23456789012345678901234567890')",
       R"(error Unexpected token 'x', "x234567890"... is not valid JSON)"},
      {"tru ends early", "JSON.parse('tru')", R"(error Unexpected token 't', "tru" is not valid JSON)"},
      {"valid JSON still parses", R"(return JSON.parse('{"a":[1,2]}', (k, v) => typeof v === 'number' ? v + 1 : v);)",
       R"(ok {"a":[2,3]})"},
      {"toISOString of an invalid date", "new Date(NaN).toISOString()", "error Invalid time value"},
      {"toISOString of a valid date", "return new Date(0).toISOString();",
       R"(ok "1970-01-01T00:00:00.000Z")"},
  });
}

// Text is counted and stored as UTF-8: 'héllo' takes six bytes and so eight base64 characters, and
// 'a€𝄞' takes 1 + 3 + 4 = 8 bytes. An encoding passed as undefined must behave like none: '6869'
// stays text, and only 'hex' turns it into the bytes 0x68 and 0x69, "hi". The subarray row would
// return 'xabcx' if the decoder read the whole underlying buffer instead of the view's range.
TEST(ScriptEngine, BufferAndEncodings) {
  check({
      {"from undefined", "Buffer.from(undefined)",
       "error The first argument must be of type string or an instance of Buffer, ArrayBuffer, or "
       "Array or an Array-like Object. Received undefined"},
      {"from null", "Buffer.from(null)",
       "error The first argument must be of type string or an instance of Buffer, ArrayBuffer, or "
       "Array or an Array-like Object. Received null"},
      {"from an object literal", "Buffer.from({})",
       "error The first argument must be of type string or an instance of Buffer, ArrayBuffer, or "
       "Array or an Array-like Object. Received an instance of Object"},
      {"from a number", "Buffer.from(5)",
       "error The first argument must be of type string or an instance of Buffer, ArrayBuffer, or "
       "Array or an Array-like Object. Received type number"},
      {"base64 round trip", "return Buffer.from('héllo').toString('base64');", R"(ok "aMOpbGxv")"},
      {"hex", "return Buffer.from([1, 255]).toString('hex');", R"(ok "01ff")"},
      {"the old constructor with text", "return [...new Buffer('ab')];", "ok [97,98]"},
      {"the old constructor with a size", "return [...Buffer(4)];", "ok [0,0,0,0]"},
      {"instanceof holds", "return Buffer.from('a') instanceof Buffer;", "ok true"},
      {"an explicit undefined encoding counts as none", "return Buffer('6869', undefined).toString();",
       R"(ok "6869")"},
      {"with an encoding", "return Buffer('6869', 'hex').toString();", R"(ok "hi")"},
      {"globalThis.Buffer is the same", "return globalThis.Buffer === Buffer && typeof Buffer.alloc;",
       R"(ok "function")"},
      {"a script may replace Buffer", "Buffer = 1; return Buffer;", "ok 1"},
      {"text encoding round trip", "const b = new TextEncoder().encode('a€𝄞'); return [b.length, new TextDecoder().decode(b)];",
       R"(ok [8,"a€𝄞"])"},
      {"a view decodes only its bytes", "const all = new TextEncoder().encode('xabcx'); return new TextDecoder().decode(all.subarray(1, 4));",
       R"(ok "abc")"},
      {"encodeInto", "const d = new Uint8Array(2); return new TextEncoder().encodeInto('abc', d);",
       R"(ok {"read":3,"written":2})"},
      {"atob and btoa", "return [btoa('hi!'), atob('aGkh'), atob(' aGk= ')];", R"(ok ["aGkh","hi!","hi"])"},
      {"atob refuses bad input", "atob('*')", "error The string to be decoded is not correctly encoded."},
      {"Blob", "const b = new Blob(['ab', new Uint8Array([99])], {type: 'Text/Plain'}); return [b.size, b.type, await b.text()];",
       R"(ok [3,"text/plain","abc"])"},
  });
}

// Due time, not the order of the calls, decides which timer runs first. In the overdue row the 20
// ms timer is set before the 5 ms one, and the busy loop lasts 40 ms so that both are due before
// either can run; the answer must still be 1, 2. In the interval row the 5 ms wait after
// clearInterval leaves time for a stray fourth tick, which would make n 4. The first row accepts
// 49 ms because Date.now() counts whole milliseconds.
TEST(ScriptEngine, TimersAndStreams) {
  check({
      {"a timer resolves an awaited promise",
       "const t0 = Date.now(); await new Promise(r => setTimeout(r, 50)); return Date.now() - t0 >= 49;",
       "ok true"},
      {"timers run in due order",
       "const seen = []; setTimeout(() => seen.push(2), 20); setTimeout(() => seen.push(1), 5); setImmediate(() => seen.push(0)); await new Promise(r => setTimeout(r, 30)); return seen;",
       "ok [0,1,2]"},
      {"timers overdue together still run earliest first",
       "const seen = []; setTimeout(() => seen.push(2), 20); setTimeout(() => seen.push(1), 5); const t0 = Date.now(); while (Date.now() - t0 < 40) {} await new Promise(r => setTimeout(r, 0)); return seen;",
       "ok [1,2]"},
      {"an interval of 0 fires every millisecond until cleared",
       "let n = 0; await new Promise(r => { const id = setInterval(() => { if (++n === 3) { clearInterval(id); setTimeout(r, 5); } }, 0); }); return n;",
       "ok 3"},
      {"clearing an unknown id does nothing", "clearTimeout(12345); return setTimeout('not a function');", "ok 0"},
      {"a stream through a transform",
       "const rs = new ReadableStream({ start(c) { c.enqueue('a'); c.enqueue('b'); c.close(); } });"
       "const up = rs.pipeThrough(new TransformStream({ transform(ch, c) { c.enqueue(ch.toUpperCase()); } }));"
       "const out = []; for await (const ch of up) out.push(ch); return out;",
       R"(ok ["A","B"])"},
      {"an errored stream rejects reads",
       "const rs = new ReadableStream({ start(c) { c.enqueue(1); c.error(new Error('broken')); } }); await rs.getReader().read();",
       "error broken"},
      {"FormData", "const f = new FormData(); f.append('a', 1); f.append('a', 2); f.set('b', 3); return [f.getAll('a'), f.get('b'), f.has('c'), [...f.keys()]];",
       R"(ok [[1,2],3,false,["a","a","b"]])"},
      {"URL and its parameters",
       "const u = new URL('../x/./y?q=1#h', 'HTTP://Example.COM:80/a/b/c'); u.searchParams.append('r', 'a b'); return [u.href, u.host, u.pathname, u.searchParams.get('q')];",
       R"(ok ["http://example.com/a/x/y?q=1&r=a+b#h","example.com","/a/x/y","1"])"},
      {"an invalid URL", "new URL('nope')", "error Invalid URL"},
      {"non-ASCII text is percent-encoded and decoded", "const u = new URL('http://a/é?q=😀%20x'); return [u.href, u.searchParams.get('q')];",
       R"(ok ["http://a/%C3%A9?q=%F0%9F%98%80%20x","😀 x"])"},
      {"abort signals", "const c = new AbortController(); let why; c.signal.addEventListener('abort', () => why = c.signal.reason.name); c.abort(); return [c.signal.aborted, why];",
       R"(ok [true,"AbortError"])"},
      {"DOMException", "const e = new DOMException('m', 'TimeoutError'); return [e.name, e.message, e.code, e instanceof Error];",
       R"(ok ["TimeoutError","m",23,true])"},
  });
}

// The number 1704467045000 used throughout is 2024-01-05T15:04:05Z, and the expected texts rely on
// UTC being the default zone. In Asia/Tokyo, nine hours ahead, the same instant is just past
// midnight, hence 12:04:05 AM. A formatter reads the options object it was given at each call, so
// adding `second` later changes 15:04 to 15:04:05. The expected strings pin what this environment
// prints, so a change in its formatting shows up here.
TEST(ScriptEngine, DatesAndIntl) {
  check({
      {"the date classes load on first use", "return DateTime.fromISO('2024-01-05T15:04:05Z', {zone: 'utc'}).toFormat('yyyy LLL dd HH:mm');",
       R"(ok "2024 Jan 05 15:04")"},
      {"zones through the natives", "return DateTime.fromISO('2024-07-01T12:00:00Z').setZone('Europe/Paris').toISO();",
       R"(ok "2024-07-01T14:00:00.000+02:00")"},
      {"Duration and Interval", "return [Duration.fromObject({hours: 2}).as('minutes'), Interval.fromISO('2024-01-01/2024-01-03').length('days')];",
       "ok [120,2]"},
      {"assigning one name leaves the others loading", "DateTime = 1; return [DateTime, typeof Duration.fromMillis];",
       R"(ok [1,"function"])"},
      {"$now and $today share one instant", "return [$now.toMillis() >= $today.toMillis(), $today.hour];", "ok [true,0]"},
      {"luxon's own locale formatting", "return DateTime.fromMillis(1704467045000, {zone: 'utc'}).toLocaleString(DateTime.DATETIME_MED);",
       R"(ok "Jan/5/2024, 15:04")"},
      {"toLocaleString", "return new Date(1704467045000).toLocaleString('en-US');", R"(ok "1/5/2024, 3:04:05 PM")"},
      {"toLocaleDateString defaults to the full year", "return new Date(1704467045000).toLocaleDateString('en-US');", R"(ok "1/5/2024")"},
      {"toLocaleDateString with only a weekday still gives the date", "return new Date(1704467045000).toLocaleDateString('en-US', {weekday: 'long'});", R"(ok "1/5/2024")"},
      {"toLocaleTimeString in a zone", "return new Date(1704467045000).toLocaleTimeString('en-US', {timeZone: 'Asia/Tokyo'});", R"(ok "12:04:05 AM")"},
      {"toLocaleTimeString with an hour goes to the parts", "return new Date(1704467045000).toLocaleTimeString('en-US', {hour: '2-digit'});", R"(ok "15:04")"},
      {"hour12 has no effect on styled output", "return new Date(1704467045000).toLocaleTimeString('en-US', {hour12: true});", R"(ok "3:04:05 PM")"},
      {"German", "return new Date(1704467045000).toLocaleString('de-DE', {dateStyle: 'long'});", R"(ok "5. Januar 2024")"},
      {"an invalid date", "const d = new Date(NaN); return [d.toLocaleString(), d.toLocaleDateString(), d.toLocaleTimeString()];",
       R"(ok ["Invalid Date","Invalid Date","Invalid Date"])"},
      {"format of an invalid date throws", "new Intl.DateTimeFormat().format(new Date(NaN))", "error Invalid time value"},
      {"format of a huge finite number does not throw", "return typeof new Intl.DateTimeFormat().format(1.5e20);", R"(ok "string")"},
      {"resolvedOptions defaults", "return new Intl.DateTimeFormat().resolvedOptions();",
       R"(ok {"locale":"en-US","calendar":"gregory","numberingSystem":"latn","timeZone":"UTC"})"},
      {"an unknown zone is reported and formats as UTC", "const f = new Intl.DateTimeFormat('en-US', {timeZone: 'Mars/Olympus', hour: '2-digit'}); return [f.resolvedOptions().timeZone, f.format(1704467045000)];",
       R"(ok ["Mars/Olympus","15:04"])"},
      {"formatToParts with only dateStyle is empty, format is styled", "const f = new Intl.DateTimeFormat('en-US', {dateStyle: 'medium'}); return [f.formatToParts(1704467045000), f.format(1704467045000)];",
       R"(ok [[],"Jan 5, 2024"])"},
      {"options stay live", "const o = {hour: '2-digit'}; const f = new Intl.DateTimeFormat('en-US', o); const a = f.format(1704467045000); o.second = '2-digit'; return [a, f.format(1704467045000)];",
       R"(ok ["15:04","15:04:05"])"},
      {"a detached format has no object", "const f = new Intl.DateTimeFormat().format; f(0);",
       "error Cannot read properties of undefined (reading '_opts')"},
      {"formatRange", "return new Intl.DateTimeFormat('en-US', {hour: '2-digit'}).formatRange(0, 3600000);", R"(ok "00:00 – 01:00")"},
      {"relative time", "const r = new Intl.RelativeTimeFormat('en'); return [r.format(-1, 'days'), r.format(2, 'hour'), r.format(0, 'day'), r.format(-1.5, 'hours')];",
       R"(ok ["1 day ago","in 2 hours","in 0 days","1.5 hours ago"])"},
      {"relative time with an empty locale list", "return new Intl.RelativeTimeFormat([]).resolvedOptions().locale === undefined;", "ok true"},
      {"lists", "const f = (t) => new Intl.ListFormat('en', t && {type: t}); return [f().format(['a','b','c']), f('disjunction').format(['a','b','c']), f('unit').format(['a','b','c']), f().format(['a']), f().format([])];",
       R"(ok ["a, b and c","a, b or c","a, b and c","a",""])"},
      {"the fallback number format", "const f = new Intl.NumberFormat('en', {minimumIntegerDigits: 2}); return [f.format(5), f.format(123)];",
       R"(ok ["05","123"])"},
      {"canonical locales", "return [Intl.getCanonicalLocales(), Intl.getCanonicalLocales(['de-de'])];",
       R"(ok [["en-US"],["de-de"]])"},
  });
}

// The global `luxon` serves as the sign of loading: it is undefined until one of the date names is
// read. Each check is a separate run, so a load in one does not carry over to the next.
TEST(ScriptEngine, DatesLoadOnlyWhenTouched) {
  // A script that never reads a date name leaves luxon unevaluated.
  EXPECT_EQ(run_js("return typeof globalThis.luxon;"), R"(ok "undefined")");
  // The name is put together at run time, so the load has to come from the property read itself; a
  // search of the source for DateTime would not find it. The value read is thrown away, as the
  // read alone is the trigger.
  EXPECT_EQ(run_js("globalThis['Date' + 'Time']; return typeof globalThis.luxon;"), R"(ok "object")");
  // This function can be called from a script, unlike the hand-over names that ResultsAndPayload
  // expects to be undefined.
  EXPECT_EQ(run_js("__cx_load_dates(); return typeof luxon.DateTime;"), R"(ok "function")");
}

// Console lines are formatted as the console module does and logged as records of the run's
// interface and action, one per stream in turn; nothing reaches the program's own streams.
TEST(ScriptEngine, ConsoleWritesLines) {
  // The log is shared with the other tests of the program, so it is cleared before the run;
  // records left from earlier would count among the three expected below.
  auto& log = corvane::testing::LogLines::get();
  log.clear();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Successive writes to one stream share a record, joined by a line feed, and a change of stream
  // starts the next one. Here log and info make the first, warn and the failed assert the second,
  // and the final log the third, although it goes to the same stream as the first.
  EXPECT_EQ(run_js("console.log('n=%d', 5, {a: [1, 'x']}); console.info('two'); console.warn('careful'); console.assert(1 === 2, 'no'); console.log('last'); return 1;"),
            "ok 1");
  // Reading a captured stream also ends its capture, so both reads come before the ASSERT below,
  // which can leave the test early.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto records = corvane::testing::event_fields("script console output");
  // An ASSERT, since the loop indexes three records and must not run with fewer.
  ASSERT_EQ(records.size(), 3u);
  // The stream and text of each record, in the order logged. The line feed that ends the last line
  // of a record is not part of its output.
  const std::pair<const char*, const char*> expected[] = {
      {"stdout", "n=5 { a: [ 1, 'x' ] }\ntwo"}, {"stderr", "careful\nno"}, {"stdout", "last"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].at("stream"), expected[i].first);
    EXPECT_EQ(records[i].at("output"), expected[i].second);
    EXPECT_EQ(records[i].at("interface"), "orders");
    EXPECT_EQ(records[i].at("action"), "shape");
    EXPECT_EQ(records[i].at("target"), "corvane_script::console");
    // The level follows the stream: the record at index 1 is the one for stderr, and it alone is a
    // warning.
    EXPECT_EQ(records[i].at("level"), i == 1 ? "WARN" : "INFO");
  }
}

// Each limit is hit on purpose and must come back as an ordinary error text, with the test process
// still running to check the next one. Time limits are set low here to replace the long default
// from script().
TEST(ScriptEngine, Limits) {
  auto timed = script("while (true) {}");
  timed.timeout_ms = 200;
  EXPECT_EQ(outcome(std::move(timed)), "error the script did not finish within 200ms");

  // After an await the rest of the script runs as a queued job instead of as part of the first
  // evaluation, so the deadline has to hold on that path as well.
  timed = script("await null; while (true) {}");
  timed.timeout_ms = 200;
  EXPECT_EQ(outcome(std::move(timed)), "error the script did not finish within 200ms");

  // A timer due after the deadline: the script cannot finish in time.
  timed = script("await new Promise(r => setTimeout(r, 10000)); return 1;");
  // The timer is due at 10000 ms and the deadline falls at 100 ms, so the awaited promise cannot
  // resolve in time and the run has no value to give.
  timed.timeout_ms = 100;
  EXPECT_EQ(outcome(std::move(timed)), "error the script did not finish within 100ms");

  // An interval never cleared runs to the deadline; the finished script's value stands.
  timed = script("setInterval(() => {}, 5); return 'done';");
  // The difference from the case above is that the script itself has already returned. Only
  // leftover timers are cut off at the deadline, so this is a result and not a timeout.
  timed.timeout_ms = 100;
  EXPECT_EQ(outcome(std::move(timed)), R"(ok "done")");

  // A regular expression that backtracks without end honours the deadline too.
  timed = script("return /^(a+)+$/.test('a'.repeat(40) + 'b');");
  // The trailing b rules out a match, and the nested repeats let the 40 letters be split in about
  // 2^39 ways, each of which would be tried. All of it happens within one call to test(), so the
  // deadline must be checked inside the matcher too.
  timed.timeout_ms = 200;
  EXPECT_EQ(outcome(std::move(timed)), "error the script did not finish within 200ms");

  auto memory = script("const a = []; while (true) a.push(new Array(100000).fill(1));");
  // The ceiling is in bytes, here 32 MiB. The place is stripped from the text, as the allocation
  // that fails first is not what this case is about.
  memory.memory_bytes = 32 * 1024 * 1024;
  EXPECT_EQ(worded(outcome(std::move(memory))), "error out of memory");
  // Many small blocks: a linked chain, and the same after an await.
  for (const char* chain : {"let o = {}; while (true) o = {next: o};",
                            "await null; let o = {}; while (true) o = {next: o};"}) {
    memory = script(chain);
    // Each new object points to the one before, so the whole chain stays reachable and nothing can
    // be reclaimed. The second script does the same from a queued job.
    memory.memory_bytes = 32 * 1024 * 1024;
    EXPECT_EQ(worded(outcome(std::move(memory))), "error out of memory") << chain;
  }

  // Ceilings too small for the environment fail where they strike, and never take the process
  // down (this engine release used to recurse without end when a context ran out of memory).
  auto tiny = script("return 1;");
  tiny.memory_bytes = 64 * 1024;
  // The whole text is compared, without worded(): no place follows, because the memory ran out
  // while the environment was being set up and not in a line of the script.
  EXPECT_EQ(outcome(std::move(tiny)), "error lazy: out of memory");
  // The sweep goes from 16 KiB up in steps of 40 KiB, ending at 1016 KiB, so that memory runs out
  // at many different points. The script touches Buffer, the date classes and locale formatting to
  // draw in more of the environment.
  for (std::uint64_t ceiling = 16 * 1024; ceiling < 1024 * 1024; ceiling += 40 * 1024) {
    auto small = script("return [Buffer.from('a').length, DateTime.now().year > 2000, new Date().toLocaleString().length > 0];");
    small.memory_bytes = ceiling;
    // Which ceilings are enough is left open. What must hold is that a run either gives the
    // complete value or an error that speaks of memory, and never a partly right result.
    const std::string got = outcome(std::move(small));
    EXPECT_TRUE(got == "ok [1,true,true]" || got.find("memory") != std::string::npos)
        << ceiling << ": " << got;
  }

  // Deep recursion and deep values are script errors, not crashes.
  EXPECT_EQ(worded(run_js("function f(n) { return f(n + 1) + 1; } return f(0);")), "error stack overflow");
  // The loop builds a million nested objects without recursing; it is JSON.stringify that goes
  // down level by level and has to stop with an error.
  EXPECT_EQ(worded(run_js("let o = {}; const top = o; for (let i = 0; i < 1000000; i++) { o.a = {}; o = o.a; } return JSON.stringify(top).length;")),
            "error stack overflow");
  // instanceof on a bound function asks the function it wraps, so 200000 layers mean that many
  // steps down. Resetting the name matters: bind puts "bound " in front of the old name, which
  // would otherwise grow with each layer and use up memory before the depth is tested.
  EXPECT_EQ(worded(run_js("let f = function () {}; for (let i = 0; i < 200000; i++) { f = f.bind(null); Object.defineProperty(f, 'name', {value: ''}); } return {} instanceof f;")),
            "error stack overflow");
  // Too much nesting in the input is reported in the same words as any other text that does not
  // parse, with the input cut to ten characters.
  EXPECT_EQ(worded(run_js("return JSON.parse('['.repeat(1000000));")),
            R"(error "[[[[[[[[[["... is not valid JSON)");

  // No file, process or module access: the engine has none of them.
  EXPECT_EQ(run_js("return [typeof std, typeof os, typeof require, typeof process];"),
            R"(ok ["undefined","undefined","undefined","undefined"])");

  // The length 26 is needed because a std::string made from the bare literal would end at the NUL
  // and just run "return 1;". The byte in the message is counted from 0: the nine characters
  // before it take positions 0 to 8. Lines and columns, in contrast, start at 1.
  EXPECT_EQ(run_js(std::string("return 1;\0 while (true) {}", 26)),
            "error the script contains a NUL character (at byte 9), which cannot be run");

  // No limit at all.
  auto unlimited = script("return new Array(1000).fill(0).length;");
  // Zero switches the ceiling off; taken as a size it would leave no room for even this small
  // script.
  unlimited.memory_bytes = 0;
  EXPECT_EQ(outcome(std::move(unlimited)), "ok 1000");
}

// A failure names the line and the column (in characters, from 1) of the script where it
// happened: the innermost place of the script itself, a call at the start of its expression.
TEST(ScriptEngine, FailuresNameTheirPlace) {
  // In the first row column 9 is the `new` after two spaces and "throw ", since the place is where
  // the error is created. In the row with ü and € the answer is 23; counted in UTF-8 bytes it
  // would be 26. JSON.parse fails inside the environment, so the script's own call is named, at
  // column 8 where the expression begins. A thrown string carries no stack and so gets no place.
  check({
      {"a thrown error", "const a = 1;\nif (a) {\n  throw new Error('boom');\n}",
       "error boom at line 3, column 9"},
      {"a property of undefined", "const o = {};\nreturn o.x.y;",
       "error Cannot read properties of undefined (reading 'y') at line 2, column 11"},
      {"a syntax error", "let x = 1;\nx = = 2;", "error Unexpected token '=' at line 2, column 5"},
      {"inside a function: its own line", "function f() {\n  throw new TypeError('deep');\n}\nreturn f();",
       "error deep at line 2, column 9"},
      {"characters, not bytes", "const s = '\u00fc\u20ac'; throw new Error('x');",
       "error x at line 1, column 23"},
      {"an error of the environment: the script's call", "return JSON.parse('x');",
       "error Unexpected token 'x', \"x\" is not valid JSON at line 1, column 8"},
      {"a timer's callback", "setTimeout(() => { throw new Error('later'); }, 0);\nawait new Promise(r => setTimeout(r, 5));",
       "error later at line 1, column 26"},
      {"CRLF line ends", "let a = 1;\r\nthrow new Error('crlf');", "error crlf at line 2, column 7"},
      {"a thrown value that is no error has no place", "throw 'plain';", "error plain"},
  }, nullptr, false);
  // What the parser meets only past the script's end, in the lines that wrap it, is named by
  // the script's own text: what it leaves open (the innermost), or what it closes too often.
  check({
      {"an object never closed", "return {", "error '{' is never closed at line 1, column 8"},
      {"a block never closed, the innermost named",
       "if (a) {\n  for (const x of []) {\n  }\n  while (true) {\n    break;",
       "error '{' is never closed at line 4, column 16"},
      {"a call never closed past brackets inside strings, templates and patterns",
       "const r = /[}]/;\nconst t = `}${'}'}`;\n// }\nf(1, \"}\"",
       "error '(' is never closed at line 4, column 2"},
      {"a brace closed once too often", "return 1; }", "error Unexpected token '}' at line 1, column 11"},
      {"a template", "return `abc", "error a template literal is never closed at line 1, column 8"},
      {"a template's substitution", "return `a${1 +",
       "error '${' is never closed at line 1, column 10"},
      {"a comment", "let a = 1;\n/* never", "error a comment is never closed at line 2, column 1"},
      {"an expression cut short", "return 1 +", "error Unexpected end of the script at line 1, column 11"},
      {"characters, not bytes", "const s = '\u00fc\u20ac'; return {",
       "error '{' is never closed at line 1, column 24"},
  }, nullptr, false);
  // Places the stack names outside the script's own lines are none of its places.
  EXPECT_EQ(script_place("    at <anonymous> (eval_script:5:3)\n", "a\nb"), " at line 2, column 3");
  EXPECT_EQ(script_place("    at <anonymous> (eval_script:6:3)\n", "a\nb"), "");
  EXPECT_EQ(script_place("    at f (eval_script:2:1)\n    at g (eval_script:4:2)\n", "a"),
            " at line 1, column 2");
  // An entry may carry a line without a column, and the text then ends after the line. This is the
  // form that makes the column optional in worded().
  EXPECT_EQ(script_place("    at eval_script:4\n", "a"), " at line 1");
  // A native frame has no position at all, so the failure text stays without a place.
  EXPECT_EQ(script_place("    at f (native)\n", "a"), "");
}

TEST(ScriptEngine, FreshContextEveryTime) {
  // Leaves a new global behind and alters a prototype shared by all ordinary objects, the two ways
  // in which one script could affect the next if a context were used again.
  EXPECT_EQ(run_js("globalThis.leak = 1; Object.prototype.polluted = 1; return 1;"), "ok 1");
  // A second, separate run must see neither change. The lookup of `polluted` gives undefined,
  // which is written as null inside a list; a context that was kept would show "number" and 1.
  EXPECT_EQ(run_js("return [typeof leak, ({}).polluted];"), R"(ok ["undefined",null])");
}

}  // namespace
}  // namespace corvane::script
