/*
 * Reads values that pick one of several alternatives, and builds the JSON Schema of word
 * enumerations. For words and tagged choices the deserializer calls back into a visitor, which
 * first resolves the variant's name to an index and then reads whatever the variant carries. An
 * untagged choice has no name to go by, so its value is buffered once and replayed to the
 * alternatives until one accepts it. Indexes are positions in the caller's list, so the order of
 * that list is part of the contract.
 */
#include "config/model/choice.hpp"

#include <fmt/format.h>

#include "config/reading/content.hpp"

namespace corvane::config {
namespace {

// Turns a variant name (or, in buffered content, its position) into its index.
class VariantIdVisitor final : public Visitor {
 public:
  explicit VariantIdVisitor(std::span<const std::string_view> names) : names_(names) {}
  // Means something only after a visit has succeeded: a failed visit leaves the initial 0, which
  // is also a valid index, so callers test the status first.
  std::size_t index = 0;

  std::string expecting() const override { return "variant identifier"; }
  Status visit_str(std::string_view v) override {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == v) {
        index = i;
        return {};
      }
    }
    return std::unexpected(unknown_variant(v, names_));
  }
  Status visit_bytes(std::span<const std::uint8_t> v) override {
    return visit_str(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  Status visit_u64(std::uint64_t v) override {
    // With two names, 1 selects the second and 2 is refused with "variant index 0 <= i < 2".
    if (v < names_.size()) {
      index = static_cast<std::size_t>(v);
      return {};
    }
    return std::unexpected(
        invalid_value(Unexpected::unsigned_int(v), fmt::format("variant index 0 <= i < {}", names_.size())));
  }

 private:
  std::span<const std::string_view> names_;
};

class WordVisitor final : public Visitor {
 public:
  WordVisitor(const WordEnum& info, std::size_t& index) : info_(info), index_(index) {}
  std::string expecting() const override { return fmt::format("enum {}", info_.name); }
  Status visit_enum(EnumAccess& data) override {
    VariantIdVisitor id(info_.words);
    auto variant = data.variant([&](Deserializer& d) { return d.read_identifier(id); });
    if (!variant) return std::unexpected(std::move(variant.error()));
    // Stored before the variant is read as a unit, so the caller may use the index only when the
    // whole read succeeds.
    index_ = id.index;
    return (*variant)->unit_variant();
  }

 private:
  const WordEnum& info_;
  std::size_t& index_;
};

class TaggedVisitor final : public Visitor {
 public:
  TaggedVisitor(std::string_view name, std::span<const TaggedAlternative> alternatives, std::size_t& chosen)
      : name_(name), alternatives_(alternatives), chosen_(chosen) {
    // Kept in the order of the alternatives, so that one index serves both lists.
    for (const auto& a : alternatives) names_.push_back(a.name);
  }
  std::string expecting() const override { return fmt::format("enum {}", name_); }
  Status visit_enum(EnumAccess& data) override {
    VariantIdVisitor id(names_);
    auto variant = data.variant([&](Deserializer& d) { return d.read_identifier(id); });
    if (!variant) return std::unexpected(std::move(variant.error()));
    chosen_ = id.index;
    const auto& alternative = alternatives_[id.index];
    // Unit alternatives return before `read` is touched and may leave it empty. The other shapes
    // must set it, since calling an empty std::function throws.
    if (alternative.shape == TaggedAlternative::Shape::Unit) return (*variant)->unit_variant();
    return alternative.read(**variant);
  }
  const std::vector<std::string_view>& names() const { return names_; }

 private:
  std::string_view name_;
  std::span<const TaggedAlternative> alternatives_;
  std::size_t& chosen_;
  std::vector<std::string_view> names_;
};

}  // namespace

boost::json::value word_enum_schema(const WordEnum& info) {
  const SchemaDocs* docs = info.docs;
  boost::json::array plain;
  boost::json::array documented;
  for (std::size_t i = 0; i < info.words.size(); ++i) {
    const std::string_view text = docs ? docs->entry(i) : std::string_view{};
    if (text.empty()) {
      plain.emplace_back(info.words[i]);
    } else {
      documented.push_back(boost::json::object{{"type", "string"}, {"const", info.words[i]}, {"description", text}});
    }
  }
  boost::json::object out;
  if (documented.empty()) {
    out["type"] = "string";
    out["enum"] = std::move(plain);
  } else {
    boost::json::array alternatives;
    // Skipped when every word is documented, which avoids an empty `enum`. With enforce
    // undocumented and monitor documented, the list is an `enum` of ["enforce"] followed by a
    // `const` of "monitor".
    if (!plain.empty()) alternatives.push_back(boost::json::object{{"type", "string"}, {"enum", std::move(plain)}});
    for (auto& d : documented) alternatives.push_back(std::move(d));
    out["oneOf"] = std::move(alternatives);
  }
  if (docs && !docs->description.empty()) out["description"] = docs->description;
  return out;
}

Status read_word(Deserializer& d, const WordEnum& info, std::size_t& index) {
  WordVisitor v(info, index);
  return d.read_enum(info.name, info.words, v);
}

Status read_untagged(Deserializer& d, std::string_view name, std::span<const Alternative> alternatives) {
  // Taken before buffering consumes the value, so that the final error can be placed where the
  // value began.
  const auto start = d.value_start();
  auto content = buffer_content(d);
  if (!content) return std::unexpected(std::move(content.error()));
  for (const auto& alternative : alternatives) {
    // A new reader per attempt starts at the top of the buffered value, however far the last
    // attempt got. The error of a failed attempt is dropped.
    ContentDeserializer cd(*content);
    if (alternative(cd)) return {};
  }
  return d.locate_value(fail(fmt::format("data did not match any variant of untagged enum {}", name)), start);
}

Status read_tagged(Deserializer& d, std::string_view name, std::span<const TaggedAlternative> alternatives,
                   std::size_t& chosen) {
  // The visitor owns the name list handed to read_enum, so it has to outlive that call.
  TaggedVisitor v(name, alternatives, chosen);
  return d.read_enum(name, v.names(), v);
}

}  // namespace corvane::config
