/*
 * Builds the value tree from the event form of a document by recursive descent. Builder::node()
 * consumes one node from the shared cursor and calls sequence() or mapping() for collections,
 * which call node() again for their children. A mapping is first gathered as a list of items, with
 * repeated keys refused on the way, and is put together only after its end event, because merge
 * keys need to know the mapping's own keys. The first error ends the whole read and is passed up
 * unchanged.
 */
#include "config/yaml/tree.hpp"

#include <unordered_map>
#include <unordered_set>

#include "config/yaml/scalar.hpp"

namespace corvane::yaml {
namespace {

// Looks values up by equality; the values live elsewhere and must stay put while in use.
class ValueSet {
 public:
  // Equal hashes only narrow the search; the comparison decides, so colliding values are kept
  // apart.
  bool contains(const Value& v) const {
    auto [lo, hi] = map_.equal_range(hash_value(v));
    for (auto it = lo; it != hi; ++it) {
      if (*it->second == v) return true;
    }
    return false;
  }
  void insert(const Value* v) { map_.emplace(hash_value(*v), v); }

 private:
  std::unordered_multimap<std::size_t, const Value*> map_;
};

Error merge_error(const Cursor& cursor, const char* message) {
  return Error{message, cursor.path(), std::nullopt, Error::Form::Plain};
}

bool is_plain_tag(std::string_view tag, std::string_view core) {
  return tag.empty() || tag == core;
}

// Each reading method leaves the cursor just past what it read, and the callers rely on that to
// find the next sibling or the end event.
class Builder {
 public:
  Builder(Cursor& cursor, bool merge_keys) : cursor_(cursor), merge_keys_(merge_keys) {}

  std::expected<Value, Error> node() {
    auto ev = cursor_.next();
    if (!ev) return std::unexpected(ev.error());
    const Event& e = **ev;
    switch (e.kind) {
      case EventKind::Scalar: {
        auto v = resolve_scalar(e);
        if (!v) return std::unexpected(cursor_.error_at(e, std::move(v.error())));
        return std::move(*v);
      }
      case EventKind::SequenceStart: {
        // The start event is already consumed, so sequence() begins at the first element. `e` is
        // read again afterwards for its tag.
        auto seq = sequence();
        if (!seq) return seq;
        return tagged(e, std::move(*seq), tag_seq);
      }
      case EventKind::MappingStart: {
        auto map = mapping(e);
        if (!map) return map;
        return tagged(e, std::move(*map), tag_map);
      }
      default:
        // The event list is balanced, so a node never starts with an end event.
        return std::unexpected(cursor_.error_at(e, "unexpected end of a collection"));
    }
  }

 private:
  // An explicit core tag adds nothing to a collection, so `!!seq [1]` and `[1]` give the same
  // value, while `!foo [1]` is wrapped.
  static Value tagged(const Event& start, Value v, std::string_view core) {
    if (is_plain_tag(start.tag, core)) return v;
    return Value(Tagged(start.tag, std::move(v)));
  }

  // The elements up to and including the SequenceEnd.
  std::expected<Value, Error> sequence() {
    Sequence out;
    for (std::size_t i = 0;; ++i) {
      auto ev = cursor_.peek();
      if (!ev) return std::unexpected(ev.error());
      if ((*ev)->kind == EventKind::SequenceEnd) break;
      // The scope is held while the element is read, so it must be created before node() and be
      // given up before the next index.
      auto scope = cursor_.scoped_index(i);
      auto v = node();
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    if (auto end = cursor_.next(); !end) return std::unexpected(end.error());
    return Value(std::move(out));
  }

  struct Item {
    Value key;
    Value value;  // for a merge: the mapping, or the sequence of mappings, to merge
    bool merge = false;
  };

  // Expects the MappingStart to be consumed already; `start` is kept as the place at which a
  // repeated key is reported.
  std::expected<Value, Error> mapping(const Event& start) {
    std::vector<Item> items;
    std::unordered_set<std::string> texts;
    std::unordered_multimap<std::size_t, std::size_t> keys;  // hash -> index in items
    for (;;) {
      auto kev = cursor_.peek();
      if (!kev) return std::unexpected(kev.error());
      const Event& key_event = **kev;
      if (key_event.kind == EventKind::MappingEnd) break;
      const bool scalar_key = key_event.kind == EventKind::Scalar;
      // Quoting turns merging off: `"<<"` is an ordinary key. The merge tag turns it on for a
      // scalar key of any text or style.
      const bool merge = merge_keys_ && scalar_key &&
                         ((key_event.tag.empty() && key_event.style == ScalarStyle::Plain &&
                           key_event.value == "<<") ||
                          key_event.tag == tag_merge);
      auto key = node();
      if (!key) return key;

      // Two tests find repeats. Scalar keys clash by text, so `1` and `"1"` count as repeated
      // although one is an integer and one a string. The loop below clashes keys by value, so `10`
      // and `0xA` do too. A second plain `<<` is also refused here.
      bool repeated = scalar_key && !texts.insert(key_event.value).second;
      const std::size_t h = hash_value(*key);
      auto [lo, hi] = keys.equal_range(h);
      for (auto it = lo; !repeated && it != hi; ++it) repeated = items[it->second].key == *key;
      if (repeated) {
        return std::unexpected(cursor_.error_at(
            start, scalar_key ? duplicate_key_message(key_event) : duplicate_entry_message(*key)));
      }
      // Records the index the item is about to get. This holds because each path below either
      // pushes exactly one item or returns.
      keys.emplace(h, items.size());

      if (merge) {
        auto sources = merge_value();
        if (!sources) return std::unexpected(sources.error());
        items.push_back(Item{std::move(*key), std::move(*sources), true});
        continue;
      }
      auto scope = scalar_key ? cursor_.scoped_key(key_event.value) : cursor_.scoped_unknown();
      auto value = node();
      if (!value) return value;
      items.push_back(Item{std::move(*key), std::move(*value), false});
    }
    if (auto end = cursor_.next(); !end) return std::unexpected(end.error());
    return assemble(items);
  }

  // The value of a "<<" key: a mapping, or a sequence whose elements are all mappings.
  std::expected<Value, Error> merge_value() {
    // Looks at the alias itself, before peek() is asked for the node to read. A mapping that
    // merges an alias to itself would have no end.
    if (const Event* raw = cursor_.peek_raw();
        raw && raw->kind == EventKind::Alias && raw->recursive) {
      return std::unexpected(merge_error(cursor_, "encountered recursive merge alias"));
    }
    auto scope = cursor_.scoped_key("<<");
    auto ev = cursor_.peek();
    if (!ev) return std::unexpected(ev.error());
    // A sequence with a foreign tag does not enter here; node() below wraps it and it is refused
    // as a tagged value.
    if ((*ev)->kind == EventKind::SequenceStart && is_plain_tag((*ev)->tag, tag_seq)) {
      if (auto start = cursor_.next(); !start) return std::unexpected(start.error());
      Sequence list;
      for (std::size_t i = 0;; ++i) {
        const Event* raw = cursor_.peek_raw();
        if (raw && raw->kind == EventKind::Alias && raw->recursive) {
          return std::unexpected(merge_error(cursor_, "encountered recursive merge alias"));
        }
        auto el = cursor_.peek();
        if (!el) return std::unexpected(el.error());
        if ((*el)->kind == EventKind::SequenceEnd) break;
        auto index_scope = cursor_.scoped_index(i);
        auto v = node();
        if (!v) return v;
        // Elements must be mappings themselves: a list inside the list is refused, not flattened.
        switch (v->kind()) {
          case Value::Kind::Mapping: break;
          case Value::Kind::Tagged:
            return std::unexpected(merge_error(cursor_, "unexpected tagged value in merge"));
          case Value::Kind::Sequence:
            return std::unexpected(
                merge_error(cursor_, "expected a mapping for merging, but found sequence"));
          default:
            return std::unexpected(
                merge_error(cursor_, "expected a mapping for merging, but found scalar"));
        }
        list.push_back(std::move(*v));
      }
      if (auto end = cursor_.next(); !end) return std::unexpected(end.error());
      return Value(std::move(list));
    }
    auto v = node();
    if (!v) return v;
    if (v->is_mapping()) return v;
    if (v->is_tagged())
      return std::unexpected(merge_error(cursor_, "unexpected tagged value in merge"));
    // Plain sequences were dealt with above and mappings and tagged values just before, which
    // leaves scalars.
    return std::unexpected(merge_error(
        cursor_, "expected a mapping or list of mappings for merging, but found scalar"));
  }

  // The mapping's own keys win wherever the merge key stands, and among sources the earlier wins.
  // With `a: 1` and `<<: [{a: 2, b: 3}, {b: 4, c: 5}]`, the first source loses a and adds b: 3,
  // the second loses b and adds c: 5, giving a: 1, b: 3, c: 5. Merged entries take the place of
  // their merge key.
  static Value assemble(std::vector<Item>& items) {
    ValueSet own;
    bool any_merge = false;
    for (const auto& item : items) {
      if (item.merge)
        any_merge = true;
      else
        own.insert(&item.key);
    }
    Mapping out;
    if (!any_merge) {
      // Moving the keys empties what `own` points to, which is fine on this path because `own` is
      // not consulted again.
      for (auto& item : items) out.push_back(std::move(item.key), std::move(item.value));
      return Value(std::move(out));
    }
    // Merged entries are copied (their sources stay in `items` while `merged` points into them).
    ValueSet merged;
    auto merge_one = [&](const Mapping& source) {
      for (const auto& entry : source) {
        if (own.contains(entry.key) || merged.contains(entry.key)) continue;
        merged.insert(&entry.key);
        out.push_back(entry.key, entry.value);
      }
    };
    for (auto& item : items) {
      if (!item.merge) {
        // The key is copied because `own` still points to it and later merges compare against it;
        // the value is not looked at again and can be moved.
        out.push_back(item.key, std::move(item.value));
      } else if (const Mapping* m = item.value.if_mapping()) {
        merge_one(*m);
      } else {
        // Both pointers are dereferenced unchecked: merge_value() returns nothing but a mapping or
        // a list of mappings.
        for (const auto& source : *item.value.if_sequence()) merge_one(*source.if_mapping());
      }
    }
    return Value(std::move(out));
  }

  Cursor& cursor_;
  bool merge_keys_;
};

}  // namespace

std::expected<Value, Error> read_value(Cursor& cursor, bool merge_keys) {
  return Builder(cursor, merge_keys).node();
}

std::expected<Value, Error> parse(std::string_view text, Limits limits) {
  auto doc = read_events(text, limits.max_depth);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The cursor works on `doc`, which therefore has to outlive it. The same limits serve both
  // stages: the depth limit while parsing, the whole set while reading.
  Cursor cursor(*doc, limits);
  return read_value(cursor);
}

}  // namespace corvane::yaml
