#pragma once
// Path tracking: reads through another source while keeping the chain of keys, list indices and
// variant names from the root to the value being read, and records the chain of the innermost
// value that failed (the configuration loader reports it as "at path '...'").
//
// The path is written segment after segment: keys and variant names joined by ".", an index as
// "[i]" right after its list, "?" for a key that is not text, "." alone for the root.

#include <optional>
#include <string>

#include "config/reading/deserializer.hpp"

namespace corvane::config {

struct PathSegment {
  enum class Kind : std::uint8_t { Key, Index, Variant, Unknown };
  Kind kind = Kind::Unknown;
  std::string text;        // Key, Variant
  std::size_t index = 0;   // Index
};

// One link of the chain from the root, living on the stack of the reader that added it.
struct PathChain {
  const PathChain* parent = nullptr;
  PathSegment segment;
};

std::string render_path(const PathChain* chain);

// Holds the first (innermost) path recorded during one reading.
class PathTrack {
 public:
  void record(const PathChain* chain) {
    if (!path_) path_ = render_path(chain);
  }
  const std::optional<std::string>& path() const { return path_; }

 private:
  std::optional<std::string> path_;
};

// Wraps `inner`, which stands at the value `chain` leads to; failures record their path in `track`.
class TrackingDeserializer final : public Deserializer {
 public:
  TrackingDeserializer(Deserializer& inner, const PathChain* chain, PathTrack& track)
      : inner_(inner), chain_(chain), track_(track) {}

  Status read_any(Visitor& v) override;
  Status read_bool(Visitor& v) override;
  Status read_integer(std::string_view width, Visitor& v) override;
  Status read_f64(Visitor& v) override;
  Status read_str(Visitor& v) override;
  Status read_bytes(Visitor& v) override;
  Status read_option(Visitor& v) override;
  Status read_unit(Visitor& v) override;
  Status read_seq(Visitor& v) override;
  Status read_map(Visitor& v) override;
  Status read_struct(std::string_view name, std::span<const std::string_view> fields,
                     Visitor& v) override;
  Status read_enum(std::string_view name, std::span<const std::string_view> variants,
                   Visitor& v) override;
  Status read_identifier(Visitor& v) override;
  Status read_ignored_any(Visitor& v) override;
  ValueStart value_start() override { return inner_.value_start(); }
  Status locate_value(Status st, const ValueStart& start) override {
    auto located = inner_.locate_value(std::move(st), start);
    if (!located) track_.record(chain_);
    return located;
  }

 private:
  template <class F>
  Status tracked(Visitor& v, F&& read);

  Deserializer& inner_;
  const PathChain* chain_;
  PathTrack& track_;
};

// Reads `out` from `d` with path tracking; a failure carries the tracked path in ReadError::path.
template <class T, class Reader>
Status read_tracked(Deserializer& d, T& out, Reader&& reader) {
  PathTrack track;
  TrackingDeserializer tracked(d, nullptr, track);
  auto st = reader(tracked, out);
  if (!st) st.error().path = track.path().value_or(".");
  return st;
}

}  // namespace corvane::config
