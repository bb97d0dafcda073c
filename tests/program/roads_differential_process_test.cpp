// Every road of `corvane server` answers as the general runner does. Interfaces are generated
// from every family of step the plan compiles (literals, checks, reshapes with odd keys, input
// forms, one outside call with varied answers, queries, state, metrics, delays and lookups), and
// each is sent generated requests (methods, HTTP/1.0 and 1.1, pipelined, bodies of several types
// and encodings). Five servers serve the one folder: the general runner alone (no compiled path,
// no known answers), and the known-answer road, the fast path and the borrowed-body evaluation
// under their switches. Every answer (status, head and body), the log lines and the metrics of
// each must be the general runner's. A kind of compiled step that no generator yields fails the
// test, so a new one cannot go unseen.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "config/types/integration_config.hpp"
#include "plan/exec_plan.hpp"
#include "process_support.hpp"
#include "support/loopback_server.hpp"
#include "wire.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;
using wire::Answer;
using wire::Request;
using wire::Wire;
using wire::request_text;

// What one interface was given to answer: its requests in order, each exchange one request or a
// pipelined group sent in one write.
struct Exchange {
  std::vector<Request> requests;
};

// The answers of one server to the whole script, in order; a request left unanswered (its
// connection closed before it) has an empty answer.
std::vector<Answer> play(int port, const std::vector<Exchange>& script) {
  std::vector<Answer> answers;
  Wire kept(port);
  for (const auto& exchange : script) {
    const std::size_t wanted = answers.size() + exchange.requests.size();
    if (exchange.requests.size() == 1 && exchange.requests.front().http10) {
      // HTTP/1.0 ends its connection with the answer: a connection of its own.
      Wire once(port);
      const auto& r = exchange.requests.front();
      once.send(request_text(r));
      answers.push_back(once.read(r.method == "HEAD"));
      continue;
    }
    std::string bytes;
    for (const auto& r : exchange.requests) bytes += request_text(r);
    if (!kept.send(bytes)) {
      kept.close();
      kept.send(bytes);
    }
    for (const auto& r : exchange.requests) {
      Answer answer = kept.read(r.method == "HEAD");
      const bool closes = answer.closes || answer.status == 0;
      answers.push_back(std::move(answer));
      if (closes) {
        kept.close();
        break;
      }
    }
    answers.resize(wanted);
  }
  return answers;
}

// ---------------------------------------------------------------------------------------------
// Masking: what two runs of one interface may differ in.

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Times (members named by a time, a connection's time in a transport error, and counts of seconds
// or milliseconds since the epoch within a day of now), lengths, and UUIDs, which keep their
// version.
std::string mask(std::string text) {
  static const std::regex waited(R"re(after [0-9]+ ms)re");
  text = std::regex_replace(text, waited, "after N ms");
  static const std::regex times(
      R"re("(time\.ms|time\.start\.ms|duration_ms|elapsed_ms|start_ms|[^"]*\.ms)":[0-9]+)re");
  static const std::regex uuids(
      R"re([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-([0-9a-fA-F])[0-9a-fA-F]{3}-[0-9a-fA-F]{4}-)re"
      R"re([0-9a-fA-F]{12})re");
  static const std::regex length(R"re((Content-Length|content-length): [0-9]+)re");
  static const std::regex counts(R"re(\b([0-9]{10}|[0-9]{13})\b)re");
  text = std::regex_replace(text, times, "\"$1\":0");
  text = std::regex_replace(text, uuids, "uuid-v$1");
  text = std::regex_replace(text, length, "$1: N");
  const std::int64_t now = now_seconds();
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), counts);
  std::size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::string digits = it->str();
    const std::int64_t n = std::stoll(digits);
    const std::int64_t seconds = digits.size() == 13 ? n / 1000 : n;
    out.append(text, at, static_cast<std::size_t>(it->position()) - at);
    out += std::llabs(seconds - now) < 86400 ? (digits.size() == 13 ? "EPOCH_MS" : "EPOCH_S")
                                             : digits;
    at = static_cast<std::size_t>(it->position() + it->length());
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string shown(const Answer& answer) {
  if (answer.status == 0) return "(no answer)";
  return mask(answer.head) + "\n\n" + mask(answer.body);
}

// The log lines a server wrote from `offset` on, at INFO and above, without their times.
std::multiset<std::string> log_lines(const std::string& text, std::size_t offset) {
  std::multiset<std::string> out;
  std::size_t pos = std::min(offset, text.size());
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    boost::system::error_code ec;
    auto value = bj::parse(line, ec);
    if (ec || !value.is_object()) {
      if (!line.empty()) out.insert(mask(line));
      continue;
    }
    auto& object = value.as_object();
    const auto* level = object.if_contains("level");
    if (level && level->is_string() &&
        (level->as_string() == "DEBUG" || level->as_string() == "TRACE")) {
      continue;
    }
    // The MQTT system starts beside the server and retries its connections on its own time; no
    // interface here reaches it.
    const auto* target = object.if_contains("target");
    if (target && target->is_string() && target->as_string().starts_with("corvane_mqtt")) continue;
    object.erase("timestamp");
    out.insert(mask(bj::serialize(object)));
  }
  return out;
}

// The metrics that count (request totals and counts, metrics the interfaces emit), not their
// times.
std::set<std::string> metric_lines(const std::string& text) {
  std::set<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    if (line.find("_bucket{") != std::string::npos || line.find("_sum{") != std::string::npos ||
        line.starts_with("corvane_http_requests_pending")) {
      continue;
    }
    out.insert(line);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The generators.

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(engine_) < p; }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::mt19937_64 engine_;
};

bj::value json(std::string_view text) { return bj::parse(text); }

// One generated interface: its name (also its route), method and settings, and its requests.
struct Generated {
  std::string family;
  std::string name;
  std::string method;
  bj::object interface;
  std::vector<Exchange> exchanges;
};

// Request bodies: what the interfaces read from the body, members with odd names among them.
const std::vector<std::string>& json_bodies() {
  static const std::vector<std::string> bodies = {
      R"({"data":{"name":"Ada"," qty ":1,"qty":2,"a b":3,"0":4,"x":5,"id":7,"sku":"k1",)"
      R"("email":"a@b.c","items":[1,2],"user":{"name":"U"},"added":0,"q":"Q"," ":"blank",)"
      R"("":"empty","\u540d":"n","$.c":6,"x|y":8},"sku":"top","name":"Top","id":3,)"
      R"("items":[{"id":1},{"id":2}],"src":"Prev"})",
      R"({"data":{"name":"","qty":"ten","id":0,"email":"nope"},"sku":""})",
      R"({"data":[{"name":"a","qty":1},{"name":"b"}]})",
      R"({"data":"text"})",
      R"({"name":"NoData","qty":1,"sku":"s","id":12,"items":[]})",
      R"([1,2,3])",
      R"([{"id":1,"name":"x"},null])",
      R"("just a string")",
      R"(42)",
      R"(null)",
      R"({"data":{"id":-1,"name":"Zo\u00eb","email":"bad","items":[{"id":9}]}})",
      R"({"data":{"name":"Ada"}} trailing)",
      "not json",
  };
  return bodies;
}

// A request to the interface, with a body of one of the kinds a client sends.
Request request_to(Random& random, const std::string& name, const std::string& method) {
  Request r;
  r.method = method;
  static const std::vector<std::string> methods{"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"};
  static const std::vector<std::string> queries{"?x=1", "?x=1&x=2&min=2", "?name=Q%20R&n=", "?x"};
  static const std::vector<std::string> header_values{"v", "", "a b"};
  if (random.chance(0.06)) r.method = random.one_of(methods);
  r.target = "/" + name;
  if (random.chance(0.3)) {
    r.target += random.one_of(queries);
  }
  if (random.chance(0.25)) r.headers.emplace_back("X-K", random.one_of(header_values));
  if (r.method == "GET" || r.method == "HEAD" || r.method == "DELETE") {
    if (!random.chance(0.15)) return r;
  }
  const std::size_t kind = random.below(20);
  if (kind < 12) {
    r.body = random.one_of(json_bodies());
    r.headers.emplace_back("Content-Type", random.chance(0.8) ? "application/json"
                                                              : "application/json; charset=utf-8");
  } else if (kind < 14) {
    r.body = "name=Ada&qty=2&data=x&sku=%E2%9C%93";
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  } else if (kind < 16) {
    r.body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nAda\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n"
        "Content-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xe9\r\n--XyZ--\r\n";
    r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=XyZ");
  } else if (kind < 18) {
    r.body = random.one_of(json_bodies());
    r.headers.emplace_back("Content-Type", "text/plain");
  } else {
    r.body = random.one_of(json_bodies());
  }
  r.chunked = random.chance(0.1);
  return r;
}

// Twelve requests in exchanges: mostly one at a time on a kept-alive connection, sometimes a
// group of three pipelined, sometimes HTTP/1.0.
std::vector<Exchange> exchanges_for(Random& random, const std::string& name,
                                    const std::string& method, std::size_t count = 12) {
  std::vector<Exchange> out;
  std::size_t made = 0;
  while (made < count) {
    Exchange exchange;
    const std::size_t shape = random.below(10);
    const std::size_t size = shape == 0 ? std::min<std::size_t>(3, count - made) : 1;
    for (std::size_t k = 0; k < size; ++k) {
      exchange.requests.push_back(request_to(random, name, method));
    }
    if (shape == 1) {
      exchange.requests.front().http10 = true;
      exchange.requests.front().chunked = false;
    }
    made += exchange.requests.size();
    out.push_back(std::move(exchange));
  }
  return out;
}

void maybe_hide(Random& random, bj::object& action) {
  for (const char* flag : {"hide_metrics", "hide_data_on_success", "hide_data_on_empty",
                           "hide_errors", "hide_data_on_error"}) {
    if (random.chance(0.12)) action[flag] = random.chance(0.8);
  }
}

const std::vector<bj::value>& literals() {
  static const std::vector<bj::value> values = {
      json(R"({"message":"hello","n":1})"), json(R"([1,2,{"a":null}])"), json(R"("plain text")"),
      json(R"("{\"a\":[1,2]}")"), json(R"("[]")"), json("0"), json("-1.5"), json("true"),
      json("null"), json(R"("")"), json(R"({"nested":{"deep":[true]}})"), json("[]"),
      json(R"({"name":"a|body::name|"})"), json(R"("e|x| and x|y")"),
      json(R"("a|body::data.name|\n")"), json(R"("a|body::data['x|y']|")"),
  };
  return values;
}

bj::object literal_action(Random& random, const std::string& name) {
  bj::object action{{"name", name}, {"json_output", random.one_of(literals())}};
  maybe_hide(random, action);
  return action;
}

const std::vector<bj::value>& tests_pool() {
  static const std::vector<bj::value> tests = {
      json(R"({"value":"name","is_not_empty":true})"),
      json(R"({"value":"sku","is_not_null":true})"),
      json(R"({"value":"email","regex":"@"})"),
      json(R"({"value":"email","is_email":true})"),
      json(R"({"pointer":"/id","is_greater_than":0})"),
      json(R"({"value":"qty","is_number":true})"),
      json(R"({"value":"name","is_equal_to":"Ada"})"),
      json(R"({"value":"items","is_array":true})"),
      json(R"({"value":"name","starts_with":"a","case_insensitive":true})"),
      json(R"({"value":"x","is_in":[5,6]})"),
      json(R"({"value":"name","like":"A%"})"),
      json(R"({"value":"user","is_object":true})"),
      json(R"({"value":"missing","is_null":true})"),
      json(R"({"value":"name","contains":"d","error_message":"no d"})"),
      json(R"({"value":"id","is_less_than":10,"http_code_on_error":409})"),
      json(R"({"value":"name","is_equal_to":"a|params::name|"})"),
  };
  return tests;
}

bj::object assert_block(Random& random) {
  bj::array tests;
  const std::size_t n = 1 + random.below(3);
  for (std::size_t k = 0; k < n; ++k) tests.push_back(random.one_of(tests_pool()));
  bj::object block{{"tests", std::move(tests)}};
  if (random.chance(0.4)) block["error_message"] = "rejected";
  if (random.chance(0.3)) block["success_message"] = "fine";
  if (random.chance(0.4)) block["http_code_on_error"] = random.chance(0.5) ? 422 : 409;
  return block;
}

// Paths and keys with blanks, brackets, quotes and dots: where two readings of a key part.
const std::vector<std::string>& odd_paths() {
  static const std::vector<std::string> paths = {
      "name", " qty ", "qty", "$.qty", "$['a b']", "$[\"a b\"]", "a b", "$[0]", "0", "$x",
      "..id", "id", "a.", "['q']", "user.name", "$.user.name", "$..id", "$[*]", "items[*]", "",
      " ", "\u00a0name", "\u540d", "$", "$.", "x|y", "$.c", "$['$.c']"};
  return paths;
}
const std::vector<std::string>& odd_targets() {
  static const std::vector<std::string> targets = {
      "given", " given ", "$['b']", "$.c", "", "\u540d", "q", "name", "a.b", "x|y"};
  return targets;
}
const std::vector<std::string>& odd_added_keys() {
  static const std::vector<std::string> keys = {
      "added", " added ", "$.added", "$['added']", "$[\"added\"]", "$", "$.a.b", "$.a[0]", "",
      "$.", "$..x", "items[*]", "$.name", "name", "$.items[0]"};
  return keys;
}
const std::vector<bj::value>& added_values() {
  static const std::vector<bj::value> values = {
      json("1"), json(R"("text")"), json("null"), json("true"), json(R"([1,"a"])"),
      json(R"({"o":{"p":1}})"), json(R"("a|uuid|")"), json(R"("a|uuid|")"),
      json(R"("a|timestamp:s|")"),
      json(R"("a|timestamp:ms|")"), json(R"("e|x|")"), json(R"("x|y")"),
      json(R"("a|body::data.name|")"), json(R"({"m":"a|uuid|"})"), json(R"("i|q|")"),
      json(R"("a|timestamp:%Y|")"), json(R"("id-a|uuid|")"), json(R"("a|body::data.qty|\n")")};
  return values;
}

bj::object reshape(Random& random) {
  const std::size_t kind = random.below(20);
  if (kind < 6) {
    bj::array keys;
    const std::size_t n = 1 + random.below(3);
    for (std::size_t k = 0; k < n; ++k) keys.emplace_back(random.one_of(odd_paths()));
    return {{"remove_attributes", std::move(keys)}};
  }
  if (kind < 11) {
    bj::object pairs;
    pairs[random.one_of(odd_paths())] = random.one_of(odd_targets());
    if (random.chance(0.3)) pairs[random.one_of(odd_paths())] = random.one_of(odd_targets());
    return {{"rename_attributes", std::move(pairs)}};
  }
  if (kind < 17) {
    bj::object pairs;
    pairs[random.one_of(odd_added_keys())] = random.one_of(added_values());
    if (random.chance(0.3)) pairs[random.one_of(odd_added_keys())] = random.one_of(added_values());
    return {{"add_attribute", std::move(pairs)}};
  }
  // Kinds and blocks the plan leaves to the executor.
  static const std::vector<bj::value> others = {
      json(R"({"rename_keys":{"name":"nm"}})"), json(R"({"remove_keys":["qty"]})"),
      json(R"({"keep_attributes":["name"]})"),
      json(R"({"remove_attributes":["qty"],"add_attribute":{"k":1}})")};
  return random.one_of(others).as_object();
}

// Inputs written every way a marker can be: surrounding white space (a folded scalar's line feed,
// a no-break space), no closing bar, request sources, earlier results, and texts that are no
// single marker.
const std::vector<std::string>& odd_inputs() {
  static const std::vector<std::string> inputs = {
      "a|body|", "a|body::data|", "a|body|\n", " a|body::data| ", "\u00a0a|body|",
      "\ta|body::data|\n", "a|body", "a|body::data", "a|body::items|", "a|body::data.name|",
      "a|params|", "a|params::x|", "a|headers::x-k|", "a|body::jq", "a|Body|", "a|Prev::v|",
      "a|Prev|", " a|Prev::v| ", "a|nothing|", "a|body| a|params|", "x: a|body|", "body",
      "a|raw_body|", "a|request::method|", "\u3000a|body::data|\u3000",
      "a|a|body::src|::v|", "a|a|body::src|::w -> to_string|", "a|body::data['x|y']|"};
  return inputs;
}

std::string upstream_path(Random& random) {
  static const std::vector<std::string> paths = {
      "/json", "/text", "/array", "/empty", "/status/404", "/status/503", "/status/500",
      "/ndjson", "/xml", "/redirect", "/echo"};
  return random.one_of(paths);
}

// A family makes its `index`th interface; the first ones of a family go through its odd cases one
// by one, so that each stands alone at least once, the rest combine them at random.
using Family = Generated (*)(Random&, std::size_t index, const std::string& name,
                             const std::string& upstream);

Generated literal_family(Random& random, std::size_t, const std::string& name, const std::string&) {
  Generated g{"literal", name, random.chance(0.7) ? "GET" : "POST", {}, {}};
  bj::array actions;
  const std::size_t n = 1 + random.below(3);
  for (std::size_t k = 0; k < n; ++k) {
    actions.push_back(literal_action(random, "L" + std::to_string(k)));
  }
  g.interface["actions"] = std::move(actions);
  return g;
}

Generated check_family(Random& random, std::size_t, const std::string& name, const std::string&) {
  Generated g{"check", name, "POST", {}, {}};
  bj::array actions;
  bj::object check{{"name", "Check"},
                   {"input", random.chance(0.5) ? "a|body|" : "a|body::data|"},
                   {"assert", assert_block(random)}};
  maybe_hide(random, check);
  actions.push_back(std::move(check));
  if (random.chance(0.3)) {
    bj::object both{{"name", "Both"}, {"input", "a|body::data|"}, {"assert", assert_block(random)},
                    {"post_transforms", bj::array{reshape(random)}}};
    actions.push_back(std::move(both));
  }
  g.interface["actions"] = std::move(actions);
  return g;
}

Generated reshape_family(Random& random, std::size_t index, const std::string& name,
                         const std::string&) {
  Generated g{"reshape", name, "POST", {}, {}};
  bj::array transforms;
  const auto& values = added_values();
  const auto& paths = odd_paths();
  const auto& keys = odd_added_keys();
  const std::size_t systematic = values.size() + paths.size() + keys.size();
  if (index < values.size()) {
    transforms.push_back(bj::object{{"add_attribute", bj::object{{"added", values[index]}}}});
  } else if (index >= values.size() + paths.size() && index < systematic) {
    const std::string& key = keys[index - values.size() - paths.size()];
    transforms.push_back(bj::object{{"add_attribute", bj::object{{key, 1}}}});
  } else if (index < values.size() + paths.size()) {
    const std::string& path = paths[index - values.size()];
    if (index % 2 == 0) {
      transforms.push_back(bj::object{{"remove_attributes", bj::array{bj::value(path)}}});
    } else {
      bj::object pairs;
      pairs[path] = odd_targets()[index % odd_targets().size()];
      transforms.push_back(bj::object{{"rename_attributes", std::move(pairs)}});
    }
  } else {
    const std::size_t n = 1 + random.below(3);
    for (std::size_t k = 0; k < n; ++k) transforms.push_back(reshape(random));
  }
  bj::object action{{"name", "Shape"},
                    {"input", random.chance(0.5) ? "a|body|" : "a|body::data|"},
                    {"post_transforms", std::move(transforms)}};
  if (index >= systematic && random.chance(0.15)) {
    action["assert"] = assert_block(random);
  }
  maybe_hide(random, action);
  g.interface["actions"] = bj::array{std::move(action)};
  return g;
}

Generated input_family(Random& random, std::size_t index, const std::string& name,
                       const std::string&) {
  Generated g{"input", name, "POST", {}, {}};
  bj::array actions;
  const auto& inputs = odd_inputs();
  const std::string input = index < inputs.size() ? inputs[index] : random.one_of(inputs);
  bj::object action{{"name", "In"}, {"input", input}};
  if (input.find("Prev") != std::string::npos || input.find("src") != std::string::npos) {
    actions.push_back(
        bj::object{{"name", "Prev"}, {"json_output", json(R"({"v":{"k":1},"w":2})")}});
    action["depends_on"] = bj::array{"Prev"};
  }
  const std::size_t shape = index < inputs.size() ? 0 : random.below(4);
  if (shape == 1) action["assert"] = assert_block(random);
  if (shape == 2) action["post_transforms"] = bj::array{reshape(random)};
  if (shape == 3) action["input_fallbacks"] = bj::array{"a|params::x|", "a|body::items|"};
  maybe_hide(random, action);
  actions.push_back(std::move(action));
  g.interface["actions"] = std::move(actions);
  return g;
}

Generated http_family(Random& random, std::size_t, const std::string& name,
                      const std::string& upstream) {
  Generated g{"http", name, random.chance(0.5) ? "GET" : "POST", {}, {}};
  bj::array actions;
  if (random.chance(0.4)) actions.push_back(literal_action(random, "Before"));
  bj::object http{{"url", upstream + upstream_path(random)}};
  if (random.chance(0.3)) http["method"] = random.chance(0.5) ? "POST" : "PUT";
  if (random.chance(0.2)) http["headers"] = json(R"({"x-a":"a|body::name|"})");
  if (random.chance(0.2)) http["body"] = json(R"({"sent":"a|body::data|"})");
  if (random.chance(0.15)) http["expect_status"] = json("[200]");
  if (random.chance(0.1)) http["url"] = "http://127.0.0.1:1/refused";
  bj::object call{{"name", "Call"}, {"http", std::move(http)}};
  maybe_hide(random, call);
  actions.push_back(std::move(call));
  g.interface["actions"] = std::move(actions);
  return g;
}

Generated query_family(Random& random, std::size_t, const std::string& name, const std::string&) {
  static const std::vector<std::string> queries = {
      "SELECT 1 AS n", "SELECT 'a' AS s, 2.5 AS f, NULL AS z", "SELECT 1 AS n UNION ALL SELECT 2",
      "SELECT a|body::data.id| AS id", "SELECT a|params::x| AS x", "SELECT * FROM missing_table",
      "SELECT 1 AS n WHERE 0", "SELECT 'Zo\xc3\xab' AS name, 'x'' OR 1' AS t, 1 AS t"};
  Generated g{"query", name, random.chance(0.5) ? "GET" : "POST", {}, {}};
  bj::array actions;
  if (random.chance(0.3)) actions.push_back(literal_action(random, "Before"));
  bj::object query{{"name", "Rows"}, {"database", "db"}, {"query", random.one_of(queries)}};
  maybe_hide(random, query);
  actions.push_back(std::move(query));
  g.interface["actions"] = std::move(actions);
  return g;
}

Generated state_family(Random& random, std::size_t, const std::string& name, const std::string&) {
  Generated g{"state", name, "POST", {}, {}};
  const std::string key = "k_" + name;
  bj::array actions;
  bj::object set{{"key", key}, {"value", json(R"({"n":"a|body::data.id|"})")}};
  actions.push_back(bj::object{{"name", "Set"}, {"state", bj::object{{"set", std::move(set)}}}});
  const std::string read = random.chance(0.8) ? key : "none_" + name;
  bj::object get{{"name", "Get"}, {"depends_on", bj::array{"Set"}},
                 {"state", bj::object{{"get", bj::object{{"key", read}}}}}};
  maybe_hide(random, get);
  actions.push_back(std::move(get));
  g.interface["actions"] = std::move(actions);
  return g;
}

Generated metric_family(Random& random, std::size_t, const std::string& name, const std::string&) {
  Generated g{"metric", name, "POST", {}, {}};
  static const std::vector<std::string> types{"counter", "gauge", "histogram"};
  bj::object metric{{"name", "roads_" + name},
                    {"type", random.one_of(types)},
                    {"value", random.chance(0.5) ? bj::value(2) : bj::value("a|body::data.id|")}};
  if (random.chance(0.5)) metric["labels"] = json(R"({"k":"v"})");
  g.interface["actions"] =
      bj::array{bj::object{{"name", "Metric"}, {"emit_metric", std::move(metric)}}};
  return g;
}

Generated delay_family(Random& random, std::size_t, const std::string& name, const std::string&) {
  Generated g{"delay", name, "GET", {}, {}};
  bj::array actions;
  const bj::value wait = random.chance(0.5) ? bj::value(1) : bj::value("2ms");
  actions.push_back(bj::object{{"name", "Wait"}, {"delay", wait}});
  if (random.chance(0.5)) actions.push_back(literal_action(random, "After"));
  g.interface["actions"] = std::move(actions);
  return g;
}

Generated lookup_family(Random& random, std::size_t, const std::string& name, const std::string&) {
  Generated g{"lookup", name, "POST", {}, {}};
  bj::array actions;
  bj::object each{{"name", "Each"}, {"lookup_concurrency", 1},
                  {"actions", bj::array{bj::object{{"name", "Item"}, {"input", "a|body|"}}}}};
  if (random.chance(0.5)) {
    actions.push_back(
        bj::object{{"name", "Items"}, {"json_output", json(R"([{"id":1},{"id":2}])")}});
    each["lookup"] = "a|Items|";
    each["depends_on"] = bj::array{"Items"};
  } else {
    each["lookup"] = "a|body::items|";
  }
  if (random.chance(0.3)) each["lookup_partition"] = true;
  actions.push_back(std::move(each));
  g.interface["actions"] = std::move(actions);
  return g;
}

// Each family with how many interfaces it makes; a new family is a new row.
struct FamilyRow {
  const char* name;
  Family make;
  std::size_t count;
};
const FamilyRow kFamilies[] = {
    {"literal", &literal_family, 30}, {"check", &check_family, 36},
    {"reshape", &reshape_family, 100}, {"input", &input_family, 50},
    {"http", &http_family, 30},       {"query", &query_family, 14},
    {"state", &state_family, 6},      {"metric", &metric_family, 8},
    {"delay", &delay_family, 4},      {"lookup", &lookup_family, 8},
};

// ---------------------------------------------------------------------------------------------
// What the generated interfaces compile to: every kind of compiled step must be among them.

struct Coverage {
  std::set<std::size_t> ops, steps, added, sources;
  bool known = false, known_call = false, known_body = false, general = false;

  void add(const config::IntegrationConfig& config) {
    for (const auto& [name, interface] : config.interfaces) {
      if (!interface->compiled) {
        general = true;
        continue;
      }
      const auto& plan = *interface->compiled;
      known = known || plan.known;
      known_body = known_body || plan.known_body.has_value();
      for (const auto& action : plan.actions) {
        ops.insert(action.op.index());
        known_call = known_call || action.known_call;
        if (plan::input_based(action)) {
          sources.insert(static_cast<std::size_t>(action.input.source));
        }
        // The steps the fast path applies itself: those of an action that only reshapes.
        if (const auto* t = std::get_if<plan::op::Transforms>(&action.op)) {
          for (const auto& step : t->steps) {
            this->steps.insert(step.index());
            if (const auto* add = std::get_if<plan::AddKeys>(&step)) {
              for (const auto& [key, value] : add->pairs) added.insert(value.index());
            }
          }
        }
      }
    }
  }

  // The kinds no generated interface compiled to, by name.
  std::vector<std::string> missing() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::variant_size_v<plan::CompiledOp>; ++i) {
      if (!ops.contains(i)) out.push_back("op #" + std::to_string(i));
    }
    for (std::size_t i = 0; i < std::variant_size_v<plan::CompiledTransform>; ++i) {
      if (!steps.contains(i)) out.push_back("attribute step #" + std::to_string(i));
    }
    for (std::size_t i = 0; i < std::variant_size_v<plan::AddValue>; ++i) {
      if (!added.contains(i)) out.push_back("added value #" + std::to_string(i));
    }
    using Source = plan::CompiledInput::Source;
    for (Source s : {Source::Data, Source::Body, Source::Path}) {
      if (!sources.contains(static_cast<std::size_t>(s))) {
        out.push_back("input source #" + std::to_string(static_cast<int>(s)));
      }
    }
    if (!known) out.push_back("known plan");
    if (!known_call) out.push_back("known outside call");
    if (!known_body) out.push_back("known literal answer");
    if (!general) out.push_back("interface for the general runner");
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// The servers.

// The upstream of the outside calls: answers by path, the same for every server.
void upstream_answer(const SeenRequest& request, Connection& connection) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  using H = std::vector<std::pair<std::string, std::string>>;
  const H json_type{{"Content-Type", "application/json"}};
  if (path == "/json") {
    connection.reply(200, R"({"a":1,"list":[1,2],"name":"up"})", json_type);
  } else if (path == "/text") {
    connection.reply(200, "plain text", {{"Content-Type", "text/plain"}});
  } else if (path == "/array") {
    connection.reply(200, "[1,2,3]", json_type);
  } else if (path == "/empty") {
    connection.send("HTTP/1.1 204 No Content\r\n\r\n");
  } else if (path.starts_with("/status/")) {
    const int status = std::atoi(path.substr(8).c_str());
    connection.reply(status, status == 500 ? "boom" : R"({"error":"up"})",
                     status == 500 ? H{{"Content-Type", "text/plain"}} : json_type);
  } else if (path == "/ndjson") {
    connection.reply(200, "{\"a\":1}\n{\"a\":2}\n", {{"Content-Type", "application/x-ndjson"}});
  } else if (path == "/xml") {
    connection.reply(200, "<a><b>1</b></a>", {{"Content-Type", "application/xml"}});
  } else if (path == "/redirect") {
    connection.reply(302, "", {{"Location", "/json"}});
  } else if (path == "/echo") {
    bj::object seen{
        {"method", request.method}, {"body", request.body}, {"x-a", request.get("x-a")}};
    connection.reply(200, bj::serialize(seen), json_type);
  } else {
    connection.reply(404, "", {});
  }
}

struct Road {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
};

// The general runner alone: no compiled path (CX_FASTPATH=0 also takes the one-query road away),
// and no known answers (they are not given while the interface run's debug events are on).
const char* kRunnerDebug = "info,corvane_actions::run_interface=debug";

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"general", {{"CX_FASTPATH", "0"}, {"CORVANE_LOG", kRunnerDebug}}},
      {"known", {}},
      {"fast", {{"CX_FASTPATH", "1"}, {"CORVANE_LOG", kRunnerDebug}}},
      {"fast+known", {{"CX_FASTPATH", "1"}, {"CX_DECODE_BYTES", "0"}}},
      {"borrow", {{"CX_FASTPATH", "1"}, {"CX_FASTPATH_BORROW", "1"}}},
  };
  return all;
}

struct Served {
  std::unique_ptr<Process> process;
  int port = 0;
  int metrics_port = 0;
};

TEST(Roads, EveryRoadAnswersAsTheGeneralRunner) {
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  FakeServer upstream(&upstream_answer);
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());

  // The generated configurations, one file per family, and the script of requests.
  Random random(20240611);
  std::vector<Generated> generated;
  Coverage coverage;
  for (const auto& family : kFamilies) {
    bj::object interfaces;
    for (std::size_t i = 0; i < family.count; ++i) {
      const std::string name = std::string(family.name) + "_" + std::to_string(i);
      Generated g = family.make(random, i, name, base);
      g.interface["method"] = g.method;
      g.exchanges = exchanges_for(random, name, g.method);
      interfaces[name] = g.interface;
      generated.push_back(std::move(g));
    }
    bj::object config{{"name", family.name}, {"interfaces", std::move(interfaces)}};
    if (std::string_view(family.name) == "query") {
      bj::object database{{"driver", "sqlite"}, {"conn_string", (dir.path() / "rows.db").string()}};
      config["global"] = bj::object{{"databases", bj::object{{"db", std::move(database)}}}};
    }
    const std::string text = bj::serialize(config);
    dir.write("configs/" + std::string(family.name) + ".yaml", text);
    auto read = config::read_integration_config_yaml(text);
    ASSERT_TRUE(read) << family.name << ": " << read.error();
    plan::compile_exec_plan(read->interfaces);
    coverage.add(*read);
  }
  // A folded YAML scalar, the usual way to write a long marker, read as the marker it holds.
  dir.write("configs/folded.yaml",
            "name: folded\ninterfaces:\n  folded_0:\n    method: POST\n    actions:\n"
            "      - name: Check\n        input: >\n          a|body|\n        assert:\n"
            "          tests:\n            - {value: sku, is_not_empty: true}\n");
  {
    Generated folded{"input", "folded_0", "POST", {}, exchanges_for(random, "folded_0", "POST")};
    generated.push_back(std::move(folded));
  }
  const auto missing = coverage.missing();
  EXPECT_TRUE(missing.empty()) << "compiled steps no generator yields: " << [&] {
    std::string text;
    for (const auto& m : missing) text += m + "; ";
    return text;
  }();

  std::vector<Exchange> script;
  std::vector<std::size_t> owner;  // the generated interface of each answer
  for (std::size_t g = 0; g < generated.size(); ++g) {
    for (const auto& exchange : generated[g].exchanges) {
      script.push_back(exchange);
      for (std::size_t k = 0; k < exchange.requests.size(); ++k) owner.push_back(g);
    }
  }
  ASSERT_GE(owner.size(), 3000u);

  std::vector<Served> servers;
  for (const auto& road : roads()) {
    Served served;
    served.port = free_server_port();
    served.metrics_port = free_server_port();
    auto env = road.env;
    use_free_mqtt_ports(env);
    served.process = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(served.port),
                                 "--metrics-address",
                                 "127.0.0.1:" + std::to_string(served.metrics_port)},
        dir.path(), env);
    servers.push_back(std::move(served));
  }
  for (std::size_t s = 0; s < servers.size(); ++s) {
    ASSERT_TRUE(wait_until_live(*servers[s].process, servers[s].port))
        << roads()[s].name << ": " << servers[s].process->err();
  }
  std::vector<std::size_t> log_start;
  for (auto& served : servers) log_start.push_back(served.process->err().size());

  // Every server is sent the same script at the same time, each on its own connections.
  std::vector<std::vector<Answer>> answers(servers.size());
  {
    std::vector<std::thread> clients;
    for (std::size_t s = 0; s < servers.size(); ++s) {
      clients.emplace_back([&, s] { answers[s] = play(servers[s].port, script); });
    }
    for (auto& client : clients) client.join();
  }

  // Differences, by road and family.
  std::map<std::string, std::size_t> counts;
  std::vector<std::string> shown_differences;
  std::vector<Request> requests;
  for (const auto& exchange : script) {
    for (const auto& r : exchange.requests) requests.push_back(r);
  }
  const auto& general = answers.front();
  ASSERT_EQ(general.size(), owner.size());
  std::size_t answered = 0;
  for (std::size_t i = 0; i < general.size(); ++i) answered += general[i].status != 0 ? 1 : 0;
  EXPECT_GE(answered, owner.size() * 9 / 10) << "the general runner left requests unanswered";
  for (std::size_t s = 1; s < servers.size(); ++s) {
    for (std::size_t i = 0; i < general.size(); ++i) {
      const std::string expected = shown(general[i]);
      const std::string got = shown(answers[s][i]);
      if (expected == got) continue;
      const auto& g = generated[owner[i]];
      // A few of each road and family, whatever came first.
      if (++counts[roads()[s].name + " " + g.family] <= 3 && shown_differences.size() < 60) {
        const auto& r = requests[i];
        shown_differences.push_back(
            "[" + roads()[s].name + "] " + g.name + " " + bj::serialize(g.interface) + "\n  " +
            r.method + " " + r.target + (r.http10 ? " HTTP/1.0" : "") +
            (r.chunked ? " chunked" : "") + " body " + r.body + "\n  general: " + expected +
            "\n  " + roads()[s].name + ": " + got);
      }
    }
  }
  std::string summary;
  for (const auto& [key, n] : counts) summary += key + ": " + std::to_string(n) + "\n";
  for (const auto& d : shown_differences) summary += d + "\n";
  EXPECT_TRUE(counts.empty()) << "answers that differ from the general runner's, of "
                              << owner.size() << " pairs:\n"
                              << summary;

  // The log lines of the sweep and the metrics, as multisets: the servers ran side by side.
  const auto expected_logs = log_lines(servers.front().process->err(), log_start.front());
  const auto expected_metrics =
      metric_lines(http_request(servers.front().metrics_port, "GET", "/metrics").body);
  EXPECT_FALSE(expected_metrics.empty());
  for (std::size_t s = 1; s < servers.size(); ++s) {
    const auto logs = log_lines(servers[s].process->err(), log_start[s]);
    std::vector<std::string> only_general, only_here;
    std::set_difference(expected_logs.begin(), expected_logs.end(), logs.begin(), logs.end(),
                        std::back_inserter(only_general));
    std::set_difference(logs.begin(), logs.end(), expected_logs.begin(), expected_logs.end(),
                        std::back_inserter(only_here));
    std::string text;
    for (std::size_t k = 0; k < std::min<std::size_t>(only_general.size(), 8); ++k) {
      text += "  general only: " + only_general[k] + "\n";
    }
    for (std::size_t k = 0; k < std::min<std::size_t>(only_here.size(), 8); ++k) {
      text += "  " + roads()[s].name + " only: " + only_here[k] + "\n";
    }
    EXPECT_TRUE(only_general.empty() && only_here.empty())
        << roads()[s].name << ": " << only_general.size() << " and " << only_here.size()
        << " log lines differ\n" << text;

    const auto metrics =
        metric_lines(http_request(servers[s].metrics_port, "GET", "/metrics").body);
    std::vector<std::string> metric_diff;
    std::set_symmetric_difference(expected_metrics.begin(), expected_metrics.end(),
                                  metrics.begin(), metrics.end(), std::back_inserter(metric_diff));
    std::string metric_text;
    for (std::size_t k = 0; k < std::min<std::size_t>(metric_diff.size(), 12); ++k) {
      const bool general_has = expected_metrics.contains(metric_diff[k]);
      metric_text += "  " + metric_diff[k] + (general_has ? " (general)\n" : "\n");
    }
    EXPECT_TRUE(metric_diff.empty()) << roads()[s].name << ": metrics differ\n" << metric_text;
  }
  for (auto& served : servers) served.process->signal(SIGINT);
  for (std::size_t s = 0; s < servers.size(); ++s) {
    EXPECT_EQ(servers[s].process->wait(), 0) << roads()[s].name;
  }
}

}  // namespace
}  // namespace corvane::testing
