/*
 * Drives reading, writing, schema building and marker collection for record types from one table
 * of field descriptions. The table is built once per record by make_record_info, and the functions
 * here walk it while the record itself stays an untyped pointer that only the per-field callbacks
 * cast back. Reading accepts a mapping or a sequence, settles the fields that were absent, and
 * then runs the record's own check. A failed read can leave the record partly filled, so its
 * contents count only on success.
 */
#include "config/model/record.hpp"

#include "core/json_read.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvane::config {
namespace {

// Negative, so it can never collide with a field position; field_index returns it for a key that
// names no field.
constexpr int kIgnored = -1;

// Turns a key into the index of the field it names (or kIgnored for a skipped unknown key).
class FieldIdVisitor final : public Visitor {
 public:
  explicit FieldIdVisitor(const RecordInfo& info) : info_(info) {}
  int index = kIgnored;

  std::string expecting() const override { return "field identifier"; }

  Status visit_str(std::string_view key) override {
    index = info_.field_index(key);
    // When unknown keys are skipped, the visit succeeds with kIgnored, which tells visit_map to
    // discard the value that follows.
    if (index == kIgnored && info_.unknown_keys == UnknownKeys::Refuse) {
      return std::unexpected(unknown_field(key, info_.keys));
    }
    return {};
  }
  Status visit_bytes(std::span<const std::uint8_t> key) override {
    std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
    return visit_str(text);
  }
  // Buffered content may name a field by its position.
  Status visit_u64(std::uint64_t v) override {
    if (v < info_.fields.size()) {
      index = static_cast<int>(v);
      return {};
    }
    if (info_.unknown_keys == UnknownKeys::Refuse) {
      return std::unexpected(invalid_value(Unexpected::unsigned_int(v),
                                           fmt::format("field index 0 <= i < {}", info_.fields.size())));
    }
    // The index still holds its initial kIgnored here, because visit_map makes a new visitor for
    // each key.
    return {};
  }

 private:
  const RecordInfo& info_;
};

class RecordVisitor final : public Visitor {
 public:
  RecordVisitor(const RecordInfo& info, void* record) : info_(info), record_(record) {}

  std::string expecting() const override { return info_.expecting(); }

  // Matches elements to fields by position. For the fields attempts (optional), delay (optional)
  // and jitter (defaulted), a sequence of two elements gives jitter its default, while a sequence
  // of one fails at delay with length 1, since a plain optional field must be present in this
  // form.
  Status visit_seq(SeqAccess& seq) override {
    bool ended = false;
    for (std::size_t i = 0; i < info_.fields.size(); ++i) {
      const FieldInfo& field = info_.fields[i];
      // Once the end has been seen, the sequence is not asked again; the remaining fields are only
      // settled or refused.
      if (!ended) {
        auto more = seq.next_element([&](Deserializer& d) { return field.read(d, record_); });
        if (!more) return std::unexpected(std::move(more.error()));
        ended = !*more;
      }
      if (ended) {
        if (field.field_class == FieldClass::Defaulted || field.field_class == FieldClass::OptionalNoneShort) {
          field.settle_absent(record_);
          continue;
        }
        return std::unexpected(invalid_length(
            i, fmt::format("{} with {} element{}", info_.expecting(), info_.fields.size(),
                           info_.fields.size() == 1 ? "" : "s")));
      }
    }
    return {};
  }

  Status visit_map(MapAccess& map) override {
    std::vector<bool> seen(info_.fields.size(), false);
    for (;;) {
      FieldIdVisitor id(info_);
      auto more = map.next_key([&](Deserializer& d) { return d.read_identifier(id); });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (id.index == kIgnored) {
        // The value has to be consumed even though it is unwanted, or the next key would be read
        // from the wrong place.
        if (auto st = map.next_value([](Deserializer& d) { return skip_value(d); }); !st) return st;
        continue;
      }
      const FieldInfo& field = info_.fields[static_cast<std::size_t>(id.index)];
      // Tracked by field and not by spelling, so a key followed by its own alias is a duplicate
      // too. Testing before the value is read keeps the second value from overwriting the first.
      if (seen[static_cast<std::size_t>(id.index)]) return std::unexpected(duplicate_field(field.key));
      seen[static_cast<std::size_t>(id.index)] = true;
      if (auto st = map.next_value([&](Deserializer& d) { return field.read(d, record_); }); !st) return st;
    }
    for (std::size_t i = 0; i < info_.fields.size(); ++i) {
      if (seen[i]) continue;
      const FieldInfo& field = info_.fields[i];
      // Required fields must be caught before the call below: FieldSpec gives settle_absent only
      // to optional and defaulted fields, and calling an empty std::function throws.
      if (field.field_class == FieldClass::Required) return std::unexpected(missing_field(field.key));
      field.settle_absent(record_);
    }
    return {};
  }

 private:
  const RecordInfo& info_;
  void* record_;
};

}  // namespace

// Tries each field's main key and then its aliases, in declaration order, so if two fields shared
// a spelling the earlier one would win.
int RecordInfo::field_index(std::string_view key) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
    for (auto alias : fields[i].aliases) {
      if (alias == key) return static_cast<int>(i);
    }
  }
  return kIgnored;
}

// The names, descriptions and keys are kept as views, so their text must outlive the returned
// info; string literals do.
RecordInfo make_record_info(std::string_view name, std::vector<FieldInfo> fields, RecordOptions options) {
  RecordInfo info;
  info.name = name;
  info.unknown_keys = options.unknown_keys;
  info.check = std::move(options.check);
  info.module = options.module;
  info.description = options.description;
  info.inline_schema = options.inline_schema;
  for (const auto& f : fields) {
    // The names of one field stand together, in alphabetical order.
    std::vector<std::string_view> names{f.key};
    // A field `url` with the alias `endpoint` adds endpoint, then url. Sorting stays within the
    // field, so the fields themselves keep their declared order.
    names.insert(names.end(), f.aliases.begin(), f.aliases.end());
    std::sort(names.begin(), names.end());
    info.keys.insert(info.keys.end(), names.begin(), names.end());
    info.field_keys.push_back(f.key);
  }
  for (const auto& [key, text] : options.field_docs) {
    // Matches the main key only; documentation given under an alias ends in the abort below.
    auto field = std::find_if(fields.begin(), fields.end(), [&](const FieldInfo& f) { return f.key == key; });
    if (field == fields.end()) {
      // A declaration fault, found by the first use of the record in any test.
      std::fprintf(stderr, "record %.*s documents an unknown field `%.*s`\n", static_cast<int>(name.size()),
                   name.data(), static_cast<int>(key.size()), key.data());
      std::abort();
    }
    field->description = text;
  }
  // Moved last, because the loops above still read the fields and fill in their descriptions.
  info.fields = std::move(fields);
  return info;
}

// Builds either the published schema or, for SchemaKeys::Readers, one that also lists hidden
// fields and aliases, as the readers accept them.
boost::json::value record_schema(const RecordInfo& info, SchemaBuilder& b) {
  const bool every_key = b.keys() == SchemaKeys::Readers;
  boost::json::object out{{"type", "object"}};
  if (info.unknown_keys == UnknownKeys::Refuse) out["additionalProperties"] = false;
  boost::json::object properties;
  boost::json::array required;
  // A required field the readers take under more than one spelling: one of them must be there.
  boost::json::array required_spellings;
  for (const auto& field : info.fields) {
    if (field.schema_hidden && !every_key) continue;
    boost::json::value schema = field.schema(b);
    // Wrapped before the description, default and examples are added, so that those land on the
    // final schema.
    if (field.schema_nullable) schema = nullable(std::move(schema));
    set_description(schema, field.description);
    if (field.schema_default) {
      if (!field.default_text.empty()) {
        // A given text takes precedence over the declared default, and text that does not parse
        // leaves the keyword out.
        if (auto v = json::read_json(field.default_text)) set_keyword(schema, "default", std::move(*v));
      } else if (field.default_json) {
        set_keyword(schema, "default", *field.default_json);
      }
    }
    if (!field.examples.empty()) {
      boost::json::array examples;
      for (auto text : field.examples) {
        if (auto v = json::read_json(text)) examples.push_back(std::move(*v));
      }
      set_keyword(schema, "examples", std::move(examples));
    }
    // A second spelling the readers take stays out of the published schema, so that an editor
    // steers to the first.
    const bool spellings = every_key && !field.aliases.empty();
    if (spellings) {
      // Copied before the move below empties `schema`, because each alias needs the same content.
      const boost::json::value shared = schema;
      properties[field.key] = std::move(schema);
      for (auto alias : field.aliases) properties[alias] = shared;
    } else {
      properties[field.key] = std::move(schema);
    }
    if (field.field_class != FieldClass::Required || field.schema_nullable) continue;
    if (!spellings) {
      required.emplace_back(field.key);
      continue;
    }
    // For `url` with the alias `endpoint` this gives an `anyOf` of required ["url"] and required
    // ["endpoint"]. Listing both in the plain `required` array would demand both spellings at
    // once.
    boost::json::array any_of{boost::json::object{{"required", boost::json::array{field.key}}}};
    for (auto alias : field.aliases) {
      any_of.push_back(boost::json::object{{"required", boost::json::array{alias}}});
    }
    required_spellings.push_back(boost::json::object{{"anyOf", std::move(any_of)}});
  }
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  // Each such field adds its own `anyOf`, and `allOf` makes every one of them hold.
  if (!required_spellings.empty()) out["allOf"] = std::move(required_spellings);
  if (!info.description.empty()) out["description"] = info.description;
  return out;
}

void collect_marked_record(const RecordInfo& info, void* record, std::vector<MarkedSlot>& out) {
  for (const auto& field : info.fields) {
    // Never and Excluded are treated alike here: neither adds slots.
    if (field.resolution == Resolution::Resolved) field.collect_marked(record, out);
  }
}

WriteStatus write_record(Serializer& s, const RecordInfo& info, const void* record) {
  if (auto st = s.begin_map(); !st) return st;
  for (const auto& field : info.fields) {
    const bool absent = field.is_absent(record);
    // Only Omitted drops the key. An absent optional with any other presence is written as null,
    // so `write` is never called without a value.
    if (absent && field.presence == Presence::Omitted) continue;
    if (auto st = s.key(field.key); !st) return st;
    auto st = absent ? s.null() : field.write(record, s);
    if (!st) return st;
  }
  return s.end_map();
}

// `record` must point to an object of the type `info` describes, since the callbacks cast it
// without checking. The cross-field check runs last, when absent fields already hold their none or
// default values.
Status read_record(Deserializer& d, const RecordInfo& info, void* record) {
  RecordVisitor v(info, record);
  if (auto st = d.read_struct(info.name, info.field_keys, v); !st) return st;
  if (info.check) return info.check(record);
  return {};
}

}  // namespace corvane::config
