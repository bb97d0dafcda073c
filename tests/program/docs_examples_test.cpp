// Every YAML example of the pages (README.md, docs/*.md and docs/code/*.md, the generated
// reference docs/configuration.md included) loads in the real executable as written, and every
// one that shows its answer gives that answer when run. What this test reads in a page:
//
// - A block whose first line is "# examples/NAME.yaml" is that file, whole (DocsPages checks
//   that), and loads as it is.
// - Any other block is a configuration file or a fragment of one, placed into a configuration
//   where its type is used. In the reference that is the type of the block's section; a mapping
//   whose keys are not all that type's is placed one type up (`capture: errors` in the section
//   of CaptureSetting is a part of an interface), and so on up to the configuration root; a list
//   is a list of the type, or of the nearest type up whose items take its keys; a mapping in the
//   section of a type that configurations hold in a map (ValueType) may also be that map. A block
//   of a feature page is placed the same way from the root down. The keys a fragment, and what
//   holds it, must have to load are given to them (a name, an empty `actions` list, the least
//   value of a required key), so a fragment shows only what it is about.
// - A comment line that begins with "# or" starts another alternative of the block; each one
//   loads alone.
// - A block whose first line is "# fragment: WHY" is not loaded, for the reason it gives.
// - Answers of fragments. A fragment placed in an action (a transform step, some keys of an
//   action, a list of actions) runs in `corvane server` when it shows its answer: "# body: JSON"
//   is the request body posted to it and the action's data, "# -> JSON" the data the action
//   (the last one of a list) ends with. The run must end without an error. Every block of the
//   reference's Transform section runs so, on an empty object when it shows no body; one that
//   cannot run here says why with "# needs: WHAT" (a peer, a document). "# env: NAME=VALUE"
//   sets a variable of the server's environment (a hosted variable as CORVANE__CX_VAR__NAME). A
//   later alternative of a block takes the body of the first when it shows none.
// - Answers of example files (examples/, on the pages whole or by name). A request
//   "#   curl ... localhost:4111/PATH ..." (its method from -X, headers from -H, body from -d,
//   continued over lines that end in "\") followed by "#   -> JSON" is sent, in the order of the
//   file, to `corvane server` on the file and must be answered with that JSON.
//   An example that needs a peer or settings of its own shows no such answer: its ExamplePages
//   test (examples_process_test.cpp) runs it against the peer.
//
// Every failure names the page, the line of the block and, for a block with alternatives, which
// one.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "config/yaml/tree.hpp"
#include "example_server.hpp"
#include "process_support.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- The blocks of the pages ------------------------------------------------------------------

struct Block {
  std::string page;      // relative to the source directory
  std::size_t line = 0;  // of the opening fence
  std::string section;   // the reference's type heading, empty elsewhere
  std::vector<std::string> lines;
  std::size_t alternative = 0;  // 0 for a block without alternatives, else 1, 2, ...

  std::string where() const {
    std::string out = page + ":" + std::to_string(line);
    if (!section.empty()) out += " (" + section + ")";
    if (alternative > 0) out += ", alternative " + std::to_string(alternative);
    return out;
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

std::string trim(std::string_view s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}

// The text after "# NAME:" on a comment line ("# ->" for an answer), when the line is one.
std::optional<std::string> marker(std::string_view line, std::string_view name) {
  const std::string t = trim(line);
  const std::string head = "# " + std::string(name) + (name == "->" ? " " : ":");
  if (!t.starts_with(head)) return std::nullopt;
  return trim(std::string_view(t).substr(head.size()));
}

std::vector<Block> blocks_of(const fs::path& file, const std::string& page) {
  std::vector<Block> out;
  std::istringstream in(read_whole(file));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const bool reference = page == "docs/configuration.md";
  std::string section;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (reference && lines[i].starts_with("## ")) section = trim(lines[i].substr(3));
    const std::string t = trim(lines[i]);
    if (t != "```yaml") continue;
    const std::size_t indent = lines[i].find('`');
    Block block{page, i + 1, section, {}, 0};
    std::size_t j = i + 1;
    for (; j < lines.size() && trim(lines[j]) != "```"; ++j) {
      const auto& l = lines[j];
      block.lines.push_back(
          l.size() >= indent && l.find_first_not_of(' ') >= indent ? l.substr(indent) : trim(l));
    }
    i = j;
    // "# or" lines split the block into alternatives.
    std::vector<Block> parts{block};
    parts.back().lines.clear();
    for (const auto& l : block.lines) {
      if (l.starts_with("# or")) {
        parts.push_back(block);
        parts.back().lines.clear();
        continue;
      }
      parts.back().lines.push_back(l);
    }
    if (parts.size() > 1) {
      for (std::size_t k = 0; k < parts.size(); ++k) parts[k].alternative = k + 1;
    }
    for (auto& p : parts) out.push_back(std::move(p));
  }
  return out;
}

std::vector<Block> all_blocks() {
  std::vector<fs::path> files{source_dir() / "README.md"};
  for (const char* folder : {"docs", "docs/code"}) {
    for (const auto& entry : fs::directory_iterator(source_dir() / folder)) {
      if (entry.path().extension() == ".md") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Block> out;
  for (const auto& file : files) {
    auto page = fs::relative(file, source_dir()).string();
    for (auto& b : blocks_of(file, page)) out.push_back(std::move(b));
  }
  return out;
}

bool is_file_example(const Block& b) {
  return !b.lines.empty() && b.lines.front().starts_with("# examples/");
}

// ---- Where a fragment goes --------------------------------------------------------------------

struct Step {
  enum Kind { Key, Item, Entry } kind;
  std::string key;
};

// The configuration schema: the types, and the shortest way from the root to each.
class Schema {
 public:
  Schema() : document_(bj::parse(read_whole(source_dir() / "docs" / "corvane.schema.json"))) {
    root_ = std::string(document_.at("title").as_string());
    chains_[root_] = {Level{root_, {}}};
    std::deque<std::string> queue{root_};
    while (!queue.empty()) {
      const std::string name = queue.front();
      queue.pop_front();
      references(body(name), {}, [&](const std::string& def, const std::vector<Step>& steps) {
        if (chains_.contains(def)) return;
        auto chain = chains_.at(name);
        chain.push_back(Level{def, steps});
        chains_[def] = std::move(chain);
        order_.push_back(def);
        queue.push_back(def);
      });
    }
  }

  struct Level {
    std::string type;
    std::vector<Step> steps;  // from the level before
  };

  const std::string& root() const { return root_; }
  // The types in the order they are first reached from the root.
  const std::vector<std::string>& order() const { return order_; }
  bool knows(const std::string& type) const { return chains_.contains(type); }
  const std::vector<Level>& chain(const std::string& type) const { return chains_.at(type); }

  const bj::value& body(const std::string& type) const {
    if (type == root_) return document_;
    return document_.at("$defs").at(type);
  }

  // Every key a value of the type may hold (its alternatives' too).
  std::set<std::string> keys(const std::string& type) const {
    std::set<std::string> out;
    collect_keys(body(type), out);
    return out;
  }

  // Whether a value of the type may be a map of any keys (one of its alternatives is).
  bool takes_any_key(const std::string& type) const { return map_valued(body(type), 0); }

  // The keys a mapping of the type must hold, with the least value of each, as YAML text.
  std::vector<std::pair<std::string, std::string>> required(const std::string& type) const {
    std::vector<std::pair<std::string, std::string>> out;
    const auto& s = resolve(body(type));
    if (s.is_object()) {
      if (const auto* list = s.as_object().if_contains("required")) {
        for (const auto& k : list->as_array()) {
          const std::string key(k.as_string());
          out.emplace_back(key, least(s.at("properties").at(key)));
        }
      }
    }
    // A key required under one of its spellings: the first.
    if (s.is_object()) {
      auto groups = [&](const bj::value& any_of) {
        for (const auto& alternative : any_of.as_array()) {
          const auto* list =
              alternative.is_object() ? alternative.as_object().if_contains("required") : nullptr;
          if (!list || list->as_array().size() != 1) return;
        }
        const std::string key(any_of.at(0).at("required").at(0).as_string());
        out.emplace_back(key, least(s.at("properties").at(key)));
      };
      if (const auto* any_of = s.as_object().if_contains("anyOf");
          any_of && s.as_object().contains("properties")) {
        groups(*any_of);
      }
      if (const auto* all_of = s.as_object().if_contains("allOf")) {
        for (const auto& part : all_of->as_array()) groups(part.at("anyOf"));
      }
    }
    // The schema leaves an interface's `actions` optional; its reader asks for the key.
    if (type == "Interface") out.emplace_back("actions", "[]");
    if (type == root_) out = {{"name", "docs-example"}, {"interfaces", "{}"}};
    return out;
  }

 private:
  const bj::value& resolve(const bj::value& s) const {
    const bj::value* at = &s;
    while (at->is_object() && at->as_object().contains("$ref")) {
      std::string ref(at->at("$ref").as_string());
      at = &document_.at("$defs").at(ref.substr(ref.rfind('/') + 1));
    }
    return *at;
  }

  template <class F>
  void references(const bj::value& s, std::vector<Step> steps, F&& found) const {
    if (!s.is_object()) return;
    const auto& o = s.as_object();
    if (const auto* ref = o.if_contains("$ref")) {
      std::string text(ref->as_string());
      found(text.substr(text.rfind('/') + 1), steps);
      return;
    }
    for (const char* k : {"anyOf", "oneOf"}) {
      if (const auto* alts = o.if_contains(k)) {
        for (const auto& a : alts->as_array()) references(a, steps, found);
      }
    }
    if (const auto* props = o.if_contains("properties")) {
      for (const auto& [key, value] : props->as_object()) {
        auto next = steps;
        next.push_back({Step::Key, std::string(key)});
        references(value, next, found);
      }
    }
    if (const auto* items = o.if_contains("items"); items && items->is_object()) {
      auto next = steps;
      next.push_back({Step::Item, {}});
      references(*items, next, found);
    }
    if (const auto* values = o.if_contains("additionalProperties"); values && values->is_object()) {
      auto next = steps;
      next.push_back({Step::Entry, {}});
      references(*values, next, found);
    }
  }

  bool map_valued(const bj::value& s, int depth) const {
    const auto& r = resolve(s);
    if (!r.is_object() || depth > 2) return false;
    const auto* values = r.as_object().if_contains("additionalProperties");
    if (values && !(values->is_bool() && !values->as_bool()) &&
        !r.as_object().contains("properties")) {
      return true;
    }
    for (const char* k : {"anyOf", "oneOf"}) {
      if (const auto* alts = r.as_object().if_contains(k)) {
        for (const auto& a : alts->as_array()) {
          if (map_valued(a, depth + 1)) return true;
        }
      }
    }
    return false;
  }

  void collect_keys(const bj::value& s, std::set<std::string>& out) const {
    const auto& r = resolve(s);
    if (!r.is_object()) return;
    if (const auto* props = r.as_object().if_contains("properties")) {
      for (const auto& p : props->as_object()) out.emplace(p.key());
    }
    for (const char* k : {"anyOf", "oneOf"}) {
      if (const auto* alts = r.as_object().if_contains(k)) {
        for (const auto& a : alts->as_array()) collect_keys(a, out);
      }
    }
  }

  std::string least(const bj::value& s) const {
    const auto& r = resolve(s);
    if (!r.is_object()) return "~";
    const auto& o = r.as_object();
    for (const char* k : {"anyOf", "oneOf"}) {
      if (const auto* alts = o.if_contains(k)) {
        for (const auto& a : alts->as_array()) {
          if (!(a.is_object() && a.as_object().if_contains("type") && a.at("type") == "null"))
            return least(a);
        }
      }
    }
    if (const auto* c = o.if_contains("const")) return bj::serialize(*c);
    if (const auto* e = o.if_contains("enum")) {
      for (const auto& w : e->as_array()) {
        if (!w.is_null()) return bj::serialize(w);
      }
    }
    std::string type;
    if (const auto* t = o.if_contains("type")) {
      if (t->is_string()) type = t->as_string();
      if (t->is_array()) {
        for (const auto& x : t->as_array()) {
          if (x != "null") type = x.as_string();
        }
      }
    }
    if (type == "string") return "x";
    if (type == "boolean") return "false";
    if (type == "integer" || type == "number") return "1";
    if (type == "array") return "[]";
    if (type == "object") {
      std::string out = "{";
      if (const auto* list = o.if_contains("required")) {
        for (const auto& k : list->as_array()) {
          if (out.size() > 1) out += ", ";
          out += std::string(k.as_string()) + ": " + least(o.at("properties").at(k.as_string()));
        }
      }
      return out + "}";
    }
    return "~";
  }

  bj::value document_;
  std::string root_;
  std::map<std::string, std::vector<Level>> chains_;
  std::vector<std::string> order_;
};

const Schema& schema() {
  static const Schema s;
  return s;
}

enum class Shape { Scalar, Mapping, List };

struct Parsed {
  Shape shape = Shape::Scalar;
  std::set<std::string> keys;  // of the mapping, or of every element of the list
};

std::optional<Parsed> parse_block(const std::string& text, std::string& error) {
  auto tree = yaml::parse(text);
  if (!tree) {
    error = "not YAML: " + tree.error().message;
    return std::nullopt;
  }
  Parsed out;
  auto keys_of = [&](const yaml::Value& v) {
    if (const auto* m = v.untagged().if_mapping()) {
      for (const auto& entry : *m) {
        if (const auto* k = entry.key.if_string()) out.keys.insert(*k);
      }
    }
  };
  const auto& v = tree->untagged();
  if (const auto* seq = v.if_sequence()) {
    out.shape = Shape::List;
    for (const auto& element : *seq) keys_of(element);
  } else if (v.if_mapping()) {
    out.shape = Shape::Mapping;
    keys_of(v);
  }
  return out;
}

// A fragment placed in a configuration: the YAML text of the file, and the action that answers
// when it runs.
struct Placed {
  std::string file;
  std::string answering;  // the name of the action whose data is the answer, when it runs
};

bool subset(const std::set<std::string>& keys, const std::set<std::string>& of) {
  return std::all_of(keys.begin(), keys.end(), [&](const auto& k) { return of.contains(k); });
}

struct Writer {
  std::vector<std::string> lines;
  std::size_t indent = 0;
  bool item = false;  // the next line opens a list element

  void line(const std::string& text) {
    lines.push_back(std::string(indent, ' ') + (item ? "- " : "") + text);
    if (item) indent += 2;
    item = false;
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

const std::string kAnswering = "Example";

// The type a block is a value or a fragment of: its section's in the reference; on a feature
// page the root when it takes the block's keys, else the first type from the root down that does
// (its items, for a list).
std::optional<std::string> type_of(const Block& block, const Parsed& parsed) {
  const auto& s = schema();
  if (!block.section.empty() && s.knows(block.section)) return block.section;
  if (parsed.shape != Shape::List && subset(parsed.keys, s.keys(s.root()))) return s.root();
  for (const auto& name : s.order()) {
    const auto& steps = s.chain(name).back().steps;
    const bool in_list = !steps.empty() && steps.back().kind == Step::Item;
    if (parsed.shape == Shape::List && !in_list) continue;
    if (parsed.shape != Shape::Scalar && subset(parsed.keys, s.keys(name))) return name;
  }
  return std::nullopt;
}

// The block in a whole configuration, or why it has no place. `run` gives the interface a route
// (`route`) and the answering action a name and the body as its input.
std::optional<Placed> place(const Block& block, const std::string& route, bool run,
                            std::string& error) {
  const std::string text = block.text();
  auto parsed = parse_block(text, error);
  if (!parsed) return std::nullopt;
  const auto& s = schema();
  const auto type = type_of(block, *parsed);
  if (!type) {
    error = "no type of a configuration takes the keys of this block";
    return std::nullopt;
  }
  const auto& chain = s.chain(*type);

  // The level the block is placed at, and in which form: the deepest level of the chain that
  // takes it.
  enum class Form { Value, List, Map };
  std::optional<std::size_t> at;
  Form form = Form::Value;
  for (std::size_t i = chain.size(); i-- > 0 && !at;) {
    const auto& level = chain[i];
    const bool in_list = !level.steps.empty() && level.steps.back().kind == Step::Item;
    const bool takes = subset(parsed->keys, s.keys(level.type)) || s.takes_any_key(level.type);
    if (parsed->shape == Shape::Scalar && i + 1 == chain.size()) {
      at = i;
    } else if (parsed->shape == Shape::Mapping && takes) {
      at = i;
    } else if (parsed->shape == Shape::List && in_list && takes) {
      at = i;
      form = Form::List;
    }
  }
  // A mapping no level takes may be the map that holds the type under names of its own.
  if (!at && parsed->shape == Shape::Mapping) {
    const auto& steps = chain.back().steps;
    if (!steps.empty() && steps.back().kind == Step::Entry) {
      at = chain.size() - 1;
      form = Form::Map;
    }
  }
  if (!at) {
    error = "neither " + *type + " nor a type that holds it takes the keys of this block";
    return std::nullopt;
  }
  std::size_t action_level = chain.size();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].type == "Action") action_level = i;
  }
  if (run && action_level > *at) {
    error = "an example that shows its answer must be placed in an action";
    return std::nullopt;
  }

  // The wrapper from the root down to the level, each level with the keys it needs.
  Placed placed;
  Writer w;
  auto level_keys = [&](std::size_t i, const std::string& next_key) {
    const std::string& t = chain[i].type;
    for (const auto& [key, value] : s.required(t)) {
      if (key == next_key) continue;
      if (t == "Interface" && key == "actions" && run) continue;
      w.line(key + ": " + value);
    }
    if (t == "Interface" && run) {
      w.line("method: POST");
      w.line("route: " + route);
    }
    if (t == "Action" && run && i != *at) {
      w.line("name: " + kAnswering);
      w.line("input: a|body|");
      placed.answering = kAnswering;
    }
  };
  for (std::size_t i = 0; i < *at; ++i) {
    const auto& steps = chain[i + 1].steps;
    level_keys(i, !steps.empty() && steps.front().kind == Step::Key ? steps.front().key : "");
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const auto& st = steps[k];
      const bool last = i + 1 == *at && k + 1 == steps.size();
      if (last && form == Form::List && st.kind == Step::Item) break;
      if (last && form == Form::Map && st.kind == Step::Entry) break;
      if (st.kind == Step::Key) {
        w.line(st.key + ":");
        w.indent += 2;
      } else if (st.kind == Step::Entry) {
        w.line("example:");
        w.indent += 2;
      } else {
        w.item = true;
      }
    }
  }
  // The block itself, with what its own type needs when it is one value of it.
  std::vector<std::string> own;
  if (form == Form::Value && parsed->shape == Shape::Mapping) {
    const std::string& t = chain[*at].type;
    for (const auto& [key, value] : s.required(t)) {
      if (parsed->keys.contains(key)) continue;
      if (t == "Interface" && key == "actions" && run) continue;
      own.push_back(key + ": " + value);
    }
    if (t == "Interface" && run) {
      own.push_back("method: POST");
      own.push_back("route: " + route);
    }
    if (t == "Action" && run) {
      if (!parsed->keys.contains("name")) own.push_back("name: " + kAnswering);
      if (!parsed->keys.contains("input")) own.push_back("input: a|body|");
      placed.answering = parsed->keys.contains("name") ? std::string() : kAnswering;
    }
  }
  std::vector<std::string> body = own;
  for (const auto& l : block.lines) body.push_back(l);
  bool first = true;
  for (const auto& l : body) {
    const bool content = !trim(l).empty() && !trim(l).starts_with("#");
    if (w.item && first && content) {
      w.lines.push_back(std::string(w.indent, ' ') + "- " + l);
      first = false;
    } else {
      const std::size_t extra = w.item ? 2 : 0;
      w.lines.push_back(l.empty() ? std::string() : std::string(w.indent + extra, ' ') + l);
    }
  }
  placed.file = w.text();
  if (run && placed.answering.empty()) {
    // A named action or a list of actions: the last action named in the block answers.
    auto tree = yaml::parse(text);
    const yaml::Value* last = nullptr;
    if (const auto* seq = tree->untagged().if_sequence(); seq && !seq->empty()) last = &seq->back();
    if (tree->untagged().if_mapping()) last = &tree->untagged();
    const auto* name = last && last->untagged().if_mapping()
                           ? last->untagged().if_mapping()->find("name")
                           : nullptr;
    if (!name || !name->if_string()) {
      error = "the action that answers has no name";
      return std::nullopt;
    }
    placed.answering = *name->if_string();
  }
  return placed;
}

// ---- Running the program ----------------------------------------------------------------------

struct Outcome {
  int status = 0;
  std::string err;
};

// Loads each file in `corvane cli`, asked for an interface none of them has: the files are read
// and nothing runs. Several at a time.
std::vector<Outcome> load_all(const std::vector<fs::path>& files, const fs::path& dir) {
  std::vector<Outcome> out(files.size());
  std::mutex mutex;
  std::size_t next = 0;
  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(mutex);
        if (next == files.size()) return;
        i = next++;
      }
      Process run({"cli", "--config", files[i].string(), "--interface", "docs_example_none",
                   "--udp-port", "0"},
                  dir);
      out[i].status = run.wait();
      out[i].err = run.err();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return out;
}

bool loaded(const Outcome& o) {
  return o.status == 1 && o.err.find("\"interface not found\"") != std::string::npos &&
         o.err.find("Error in ") == std::string::npos;
}

// The message of the program's last ERROR line, or its whole output.
std::string failure_of(const Outcome& o) {
  std::istringstream in(o.err);
  std::string found;
  for (std::string l; std::getline(in, l);) {
    if (l.find("\"ERROR\"") == std::string::npos) continue;
    if (auto parsed = bj::parse(l); parsed.is_object()) {
      if (const auto* m = parsed.at("fields").as_object().if_contains("message"))
        found = m->as_string();
    }
  }
  return found.empty() ? o.err : found;
}

// Equal JSON, numbers by their value (a transform may give 36 as 36.0).
bool same_json(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  if (a.is_object() && b.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (const auto& [key, value] : x) {
      const auto* other = y.if_contains(key);
      if (!other || !same_json(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_json(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::optional<bj::value> json_of(const std::string& text) {
  boost::system::error_code ec;
  auto v = bj::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// ---- The tests --------------------------------------------------------------------------------

struct Runnable {
  const Block* block;
  std::string route;
  std::string body;
  std::optional<bj::value> answer;
  std::string answering;
  std::string file;      // the configuration it runs in
  std::size_t load = 0;  // its index among the loaded files
};

TEST(DocsExamples, EveryExampleLoadsAndShowsTheAnswerItGives) {
  const auto blocks = all_blocks();
  ASSERT_GT(blocks.size(), 250u);
  TempDir dir;
  const fs::path loads = dir.path() / "loads";
  const fs::path runs = dir.path() / "runs";
  fs::create_directories(loads);
  fs::create_directories(runs);
  std::vector<fs::path> files;
  std::vector<const Block*> loaded_blocks;
  std::vector<Runnable> runnables;
  std::vector<std::pair<std::string, std::string>> env;
  std::size_t skipped = 0;
  std::map<std::string, std::string> first_bodies;
  for (const auto& block : blocks) {
    if (block.lines.empty()) continue;
    if (auto why = marker(block.lines.front(), "fragment")) {
      EXPECT_FALSE(why->empty()) << block.where() << ": a fragment that is not loaded says why";
      ++skipped;
      continue;
    }
    const std::string name = "block-" + std::to_string(files.size()) + ".yaml";
    if (is_file_example(block)) {
      files.push_back(loads / name);
      std::ofstream(files.back(), std::ios::binary) << block.text();
      loaded_blocks.push_back(&block);
      continue;
    }
    std::optional<std::string> body, answer, needs;
    for (const auto& l : block.lines) {
      if (auto b = marker(l, "body")) body = *b;
      if (auto a = marker(l, "->")) answer = *a;
      if (auto n = marker(l, "needs")) needs = *n;
      if (auto e = marker(l, "env")) {
        const auto eq = e->find('=');
        if (eq == std::string::npos) {
          ADD_FAILURE() << block.where() << ": \"# env:\" gives NAME=VALUE";
        } else {
          env.emplace_back(e->substr(0, eq), e->substr(eq + 1));
        }
      }
    }
    // A later alternative takes the body of the first when it shows none.
    const std::string block_id = block.page + ":" + std::to_string(block.line);
    if (block.alternative == 1 && body) first_bodies[block_id] = *body;
    if (block.alternative > 1 && !body && first_bodies.contains(block_id))
      body = first_bodies[block_id];
    const bool transform = block.page == "docs/configuration.md" && block.section == "Transform";
    const bool run = !needs && (body || answer || transform);
    if (needs) {
      EXPECT_FALSE(needs->empty()) << block.where() << ": \"# needs:\" says what";
    }
    const std::string route = "/docs/" + std::to_string(runnables.size());
    std::string error;
    auto placed = place(block, route, run, error);
    if (!placed) {
      ADD_FAILURE() << block.where() << ": " << error << "\n" << block.text();
      continue;
    }
    files.push_back(loads / name);
    std::ofstream(files.back(), std::ios::binary) << placed->file;
    loaded_blocks.push_back(&block);
    if (!run) continue;
    Runnable r{&block, route, body.value_or("{}"), std::nullopt, placed->answering};
    if (answer) {
      r.answer = json_of(*answer);
      if (!r.answer) {
        ADD_FAILURE() << block.where() << ": the answer is not JSON: " << *answer;
        continue;
      }
    }
    if (!json_of(r.body)) {
      ADD_FAILURE() << block.where() << ": the body is not JSON: " << r.body;
      continue;
    }
    r.file = placed->file;
    r.load = files.size() - 1;
    runnables.push_back(std::move(r));
  }

  // Loading, every block in a file of its own.
  const auto outcomes = load_all(files, dir.path());
  std::size_t failed = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (loaded(outcomes[i])) continue;
    ++failed;
    ADD_FAILURE() << loaded_blocks[i]->where() << " does not load: " << failure_of(outcomes[i])
                  << "\nas placed:\n"
                  << read_whole(files[i]);
  }

  // Running, all in one server; a block that did not load has been reported and does not run.
  std::vector<const Runnable*> running;
  for (const auto& r : runnables) {
    if (!loaded(outcomes[r.load])) continue;
    std::ofstream(runs / ("run-" + std::to_string(running.size()) + ".yaml"), std::ios::binary)
        << r.file;
    running.push_back(&r);
  }
  ASSERT_FALSE(running.empty());
  ExampleServer server(runs, env);
  ASSERT_TRUE(server.live()) << server.log();
  for (const auto* run : running) {
    const auto& r = *run;
    auto got = http_request(server.port(), "POST", r.route, r.body);
    const auto answer = json_of(got.body);
    if (!answer || !answer->is_object() || !answer->as_object().contains("data")) {
      ADD_FAILURE() << r.block->where() << " answered " << got.status << " " << got.body;
      continue;
    }
    std::vector<std::string> errors;
    for (const auto& [action, result] : answer->at("data").as_object()) {
      if (!result.is_object()) continue;
      if (const auto* e = result.as_object().if_contains("errors"); e && !e->as_array().empty()) {
        errors.push_back(std::string(action) + ": " + bj::serialize(*e));
      }
      if (const auto* e = result.as_object().if_contains("error")) {
        errors.push_back(std::string(action) + ": " + bj::serialize(*e));
      }
    }
    EXPECT_TRUE(errors.empty()) << r.block->where() << " failed with the body " << r.body << ": "
                                << errors.front() << "\n"
                                << r.block->text();
    if (!errors.empty()) continue;
    EXPECT_LT(got.status, 400) << r.block->where() << ": " << got.body;
    const auto* data = answer->at("data").as_object().if_contains(r.answering);
    if (!data || !data->is_object() || !data->as_object().contains("data")) {
      ADD_FAILURE() << r.block->where() << ": no data of " << r.answering << " in " << got.body;
      continue;
    }
    if (r.answer) {
      EXPECT_TRUE(same_json(data->at("data"), *r.answer))
          << r.block->where() << " shows " << bj::serialize(*r.answer) << " but answers "
          << bj::serialize(data->at("data")) << "\n"
          << r.block->text();
    }
  }
  std::cout << blocks.size() << " blocks, " << files.size() - failed << " loaded, "
            << running.size() << " run, " << skipped << " fragments not loaded\n";
}

// A request shown in an example file, "#   curl ...", with its continuation lines.
struct ShownRequest {
  std::string method = "GET";
  std::string target;
  std::string body;
  HeaderLines headers;
};

// The words of a shell command line, single and double quotes removed.
std::vector<std::string> shell_words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(word);
  return out;
}

std::optional<ShownRequest> read_curl(const std::string& command) {
  const auto words = shell_words(command);
  if (words.empty() || words.front() != "curl") return std::nullopt;
  ShownRequest r;
  bool has_body = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w == "-X" && i + 1 < words.size()) {
      r.method = words[++i];
    } else if (w == "-H" && i + 1 < words.size()) {
      const auto& h = words[++i];
      const auto colon = h.find(':');
      if (colon != std::string::npos)
        r.headers.emplace_back(trim(h.substr(0, colon)), trim(h.substr(colon + 1)));
    } else if (w == "-d" && i + 1 < words.size()) {
      r.body = words[++i];
      has_body = true;
    } else if (w.starts_with("localhost:4111")) {
      r.target = w.substr(std::string("localhost:4111").size());
    }
  }
  if (has_body && r.method == "GET") r.method = "POST";
  if (r.target.empty()) return std::nullopt;
  return r;
}

TEST(DocsExamples, ExampleFilesGiveTheAnswersTheirRequestsShow) {
  std::size_t shown = 0;
  // Every example file is on a page (DocsPages checks it), whole or by name.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(source_dir() / "examples")) {
    if (entry.path().extension() == ".yaml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string name = "examples/" + file.filename().string();
    Block block{name, 1, {}, {}, 0};
    std::istringstream in(read_whole(file));
    for (std::string l; std::getline(in, l);) block.lines.push_back(l);
    // The requests and their answers, in the file's comments.
    std::vector<std::pair<ShownRequest, bj::value>> pairs;
    std::optional<ShownRequest> pending;
    std::string command;
    for (const auto& l : block.lines) {
      const std::string t = trim(l);
      if (!t.starts_with("#")) continue;
      const std::string comment = trim(t.substr(1));
      if (!command.empty()) {
        command += " " + comment;
      } else if (comment.starts_with("curl ")) {
        command = comment;
      } else if (comment.starts_with("-> ") && pending) {
        auto answer = json_of(comment.substr(3));
        if (!answer) {
          ADD_FAILURE() << block.where() << ": the answer is not JSON: " << comment;
        } else {
          pairs.emplace_back(*pending, *answer);
        }
        pending.reset();
        continue;
      } else {
        pending.reset();
      }
      if (!command.empty() && command.ends_with("\\")) {
        command.pop_back();
        continue;
      }
      if (!command.empty()) {
        pending = read_curl(command);
        command.clear();
      }
    }
    if (pairs.empty()) continue;
    ExampleServer server(file);
    ASSERT_TRUE(server.live()) << block.where() << "\n" << server.log();
    for (const auto& [request, answer] : pairs) {
      ++shown;
      std::string content_type = "application/json";
      HeaderLines headers;
      for (const auto& [n, v] : request.headers) {
        std::string lower = n;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower == "content-type") {
          content_type = v;
        } else {
          headers.emplace_back(n, v);
        }
      }
      auto got = http_request(server.port(), request.method, request.target, request.body,
                              content_type, std::nullopt, headers);
      auto body = json_of(got.body);
      EXPECT_TRUE(body && same_json(*body, answer))
          << block.where() << ": " << request.method << " " << request.target << " shows "
          << bj::serialize(answer) << " but answers " << got.status << " " << got.body;
    }
  }
  EXPECT_GE(shown, 3u);
}

}  // namespace
}  // namespace corvane::testing
