#include "config/reading/path_tracking.hpp"

#include <vector>

#include <fmt/format.h>

namespace corvane::config {
namespace {

// Forwards everything to the reader's own visitor, wrapping what leads deeper.
class TrackingVisitor final : public Visitor {
 public:
  TrackingVisitor(Visitor& inner, const PathChain* chain, PathTrack& track)
      : inner_(inner), chain_(chain), track_(track) {}

  std::string expecting() const override { return inner_.expecting(); }
  Status visit_bool(bool v) override { return inner_.visit_bool(v); }
  Status visit_i64(std::int64_t v) override { return inner_.visit_i64(v); }
  Status visit_u64(std::uint64_t v) override { return inner_.visit_u64(v); }
  Status visit_f64(double v) override { return inner_.visit_f64(v); }
  Status visit_str(std::string_view v) override { return inner_.visit_str(v); }
  Status visit_bytes(std::span<const std::uint8_t> v) override { return inner_.visit_bytes(v); }
  Status visit_none() override { return inner_.visit_none(); }
  Status visit_unit() override { return inner_.visit_unit(); }
  Status visit_some(Deserializer& d) override {
    TrackingDeserializer td(d, chain_, track_);
    return inner_.visit_some(td);
  }
  Status visit_newtype_struct(Deserializer& d) override {
    TrackingDeserializer td(d, chain_, track_);
    return inner_.visit_newtype_struct(td);
  }
  Status visit_seq(SeqAccess& seq) override;
  Status visit_map(MapAccess& map) override;
  Status visit_enum(EnumAccess& data) override;

 private:
  Visitor& inner_;
  const PathChain* chain_;
  PathTrack& track_;
};

class TrackingSeqAccess final : public SeqAccess {
 public:
  TrackingSeqAccess(SeqAccess& inner, const PathChain* chain, PathTrack& track)
      : inner_(inner), chain_(chain), track_(track) {}
  std::expected<bool, ReadError> next_element(Seed seed) override {
    PathChain child{chain_, {PathSegment::Kind::Index, {}, index_++}};
    auto more = inner_.next_element([&](Deserializer& d) {
      TrackingDeserializer td(d, &child, track_);
      return seed(td);
    });
    if (!more) track_.record(&child);
    return more;
  }
  std::optional<std::size_t> size_hint() const override { return inner_.size_hint(); }

 private:
  SeqAccess& inner_;
  const PathChain* chain_;
  PathTrack& track_;
  std::size_t index_ = 0;
};

// Notes the text of the key it reads, or that the key is not text.
class KeyCaptureVisitor final : public Visitor {
 public:
  KeyCaptureVisitor(Visitor& inner, PathSegment& key) : inner_(inner), key_(key) {}
  std::string expecting() const override { return inner_.expecting(); }
  Status visit_str(std::string_view v) override {
    key_ = {PathSegment::Kind::Key, std::string(v), 0};
    return inner_.visit_str(v);
  }
  Status visit_bytes(std::span<const std::uint8_t> v) override { return inner_.visit_bytes(v); }
  Status visit_bool(bool v) override { return inner_.visit_bool(v); }
  Status visit_i64(std::int64_t v) override { return inner_.visit_i64(v); }
  Status visit_u64(std::uint64_t v) override { return inner_.visit_u64(v); }
  Status visit_f64(double v) override { return inner_.visit_f64(v); }
  Status visit_none() override { return inner_.visit_none(); }
  Status visit_unit() override { return inner_.visit_unit(); }
  Status visit_some(Deserializer& d) override { return inner_.visit_some(d); }
  Status visit_newtype_struct(Deserializer& d) override { return inner_.visit_newtype_struct(d); }
  Status visit_seq(SeqAccess& s) override { return inner_.visit_seq(s); }
  Status visit_map(MapAccess& m) override { return inner_.visit_map(m); }
  Status visit_enum(EnumAccess& e) override { return inner_.visit_enum(e); }

 private:
  Visitor& inner_;
  PathSegment& key_;
};

class KeyCaptureDeserializer final : public Deserializer {
 public:
  KeyCaptureDeserializer(Deserializer& inner, PathSegment& key) : inner_(inner), key_(key) {}
  Status read_any(Visitor& v) override { return with(v, [&](Visitor& w) { return inner_.read_any(w); }); }
  Status read_str(Visitor& v) override { return with(v, [&](Visitor& w) { return inner_.read_str(w); }); }
  Status read_identifier(Visitor& v) override {
    return with(v, [&](Visitor& w) { return inner_.read_identifier(w); });
  }
  Status read_option(Visitor& v) override {
    return with(v, [&](Visitor& w) { return inner_.read_option(w); });
  }
  Status read_enum(std::string_view n, std::span<const std::string_view> f, Visitor& v) override {
    return with(v, [&](Visitor& w) { return inner_.read_enum(n, f, w); });
  }
  Status read_ignored_any(Visitor& v) override {
    return with(v, [&](Visitor& w) { return inner_.read_ignored_any(w); });
  }

 private:
  template <class F>
  Status with(Visitor& v, F&& read) {
    KeyCaptureVisitor capture(v, key_);
    return read(capture);
  }
  Deserializer& inner_;
  PathSegment& key_;
};

class TrackingMapAccess final : public MapAccess {
 public:
  TrackingMapAccess(MapAccess& inner, const PathChain* chain, PathTrack& track)
      : inner_(inner), chain_(chain), track_(track) {}
  std::expected<bool, ReadError> next_key(Seed seed) override {
    key_ = {};
    auto more = inner_.next_key([&](Deserializer& d) {
      KeyCaptureDeserializer capture(d, key_);
      return seed(capture);
    });
    if (!more) {
      // A key the record refuses ends the path in that key. A key refused before its text was
      // taken (one repeated in its mapping, one that is not a scalar) leaves the mapping's path.
      if (key_.kind == PathSegment::Kind::Unknown) {
        track_.record(chain_);
      } else {
        PathChain child{chain_, key_};
        track_.record(&child);
      }
    }
    return more;
  }
  Status next_value(Seed seed) override {
    PathChain child{chain_, key_};
    auto st = inner_.next_value([&](Deserializer& d) {
      TrackingDeserializer td(d, &child, track_);
      return seed(td);
    });
    if (!st) track_.record(&child);
    return st;
  }
  std::optional<std::size_t> size_hint() const override { return inner_.size_hint(); }

 private:
  MapAccess& inner_;
  const PathChain* chain_;
  PathTrack& track_;
  PathSegment key_;
};

class TrackingVariantAccess final : public VariantAccess {
 public:
  TrackingVariantAccess(VariantAccess& inner, const PathChain* chain, PathTrack& track)
      : inner_(inner), chain_(chain), track_(track) {}
  Status unit_variant() override {
    auto st = inner_.unit_variant();
    if (!st) track_.record(chain_);
    return st;
  }
  Status newtype_variant(Seed seed) override {
    auto st = inner_.newtype_variant([&](Deserializer& d) {
      TrackingDeserializer td(d, chain_, track_);
      return seed(td);
    });
    if (!st) track_.record(chain_);
    return st;
  }
  Status struct_variant(std::span<const std::string_view> fields, Visitor& v) override {
    TrackingVisitor tv(v, chain_, track_);
    auto st = inner_.struct_variant(fields, tv);
    if (!st) track_.record(chain_);
    return st;
  }

 private:
  VariantAccess& inner_;
  const PathChain* chain_;
  PathTrack& track_;
};

class TrackingEnumAccess final : public EnumAccess {
 public:
  TrackingEnumAccess(EnumAccess& inner, const PathChain* chain, PathTrack& track)
      : inner_(inner), chain_(chain), track_(track) {}
  std::expected<VariantAccess*, ReadError> variant(Seed seed) override {
    PathSegment name;
    auto access = inner_.variant([&](Deserializer& d) {
      KeyCaptureDeserializer capture(d, name);
      return seed(capture);
    });
    if (!access) {
      track_.record(chain_);
      return access;
    }
    link_ = {chain_, {PathSegment::Kind::Variant, std::move(name.text), 0}};
    variant_.emplace(**access, &link_, track_);
    return &*variant_;
  }

 private:
  EnumAccess& inner_;
  const PathChain* chain_;
  PathTrack& track_;
  PathChain link_;
  std::optional<TrackingVariantAccess> variant_;
};

Status TrackingVisitor::visit_seq(SeqAccess& seq) {
  TrackingSeqAccess access(seq, chain_, track_);
  return inner_.visit_seq(access);
}

Status TrackingVisitor::visit_map(MapAccess& map) {
  TrackingMapAccess access(map, chain_, track_);
  return inner_.visit_map(access);
}

Status TrackingVisitor::visit_enum(EnumAccess& data) {
  TrackingEnumAccess access(data, chain_, track_);
  return inner_.visit_enum(access);
}

}  // namespace

std::string render_path(const PathChain* chain) {
  std::vector<const PathSegment*> segments;
  for (const PathChain* c = chain; c; c = c->parent) segments.push_back(&c->segment);
  if (segments.empty()) return ".";
  std::string out;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    const PathSegment& s = **it;
    if (s.kind == PathSegment::Kind::Index) {
      out += fmt::format("[{}]", s.index);
      continue;
    }
    if (!out.empty()) out += '.';
    out += s.kind == PathSegment::Kind::Unknown ? std::string("?") : s.text;
  }
  return out;
}

template <class F>
Status TrackingDeserializer::tracked(Visitor& v, F&& read) {
  TrackingVisitor tv(v, chain_, track_);
  auto st = read(tv);
  if (!st) track_.record(chain_);
  return st;
}

Status TrackingDeserializer::read_any(Visitor& v) { return tracked(v, [&](Visitor& w) { return inner_.read_any(w); }); }
Status TrackingDeserializer::read_bool(Visitor& v) { return tracked(v, [&](Visitor& w) { return inner_.read_bool(w); }); }
Status TrackingDeserializer::read_integer(std::string_view width, Visitor& v) {
  return tracked(v, [&](Visitor& w) { return inner_.read_integer(width, w); });
}
Status TrackingDeserializer::read_f64(Visitor& v) { return tracked(v, [&](Visitor& w) { return inner_.read_f64(w); }); }
Status TrackingDeserializer::read_str(Visitor& v) { return tracked(v, [&](Visitor& w) { return inner_.read_str(w); }); }
Status TrackingDeserializer::read_bytes(Visitor& v) { return tracked(v, [&](Visitor& w) { return inner_.read_bytes(w); }); }
Status TrackingDeserializer::read_option(Visitor& v) { return tracked(v, [&](Visitor& w) { return inner_.read_option(w); }); }
Status TrackingDeserializer::read_unit(Visitor& v) { return tracked(v, [&](Visitor& w) { return inner_.read_unit(w); }); }
Status TrackingDeserializer::read_seq(Visitor& v) { return tracked(v, [&](Visitor& w) { return inner_.read_seq(w); }); }
Status TrackingDeserializer::read_map(Visitor& v) { return tracked(v, [&](Visitor& w) { return inner_.read_map(w); }); }
Status TrackingDeserializer::read_struct(std::string_view name, std::span<const std::string_view> fields, Visitor& v) {
  return tracked(v, [&](Visitor& w) { return inner_.read_struct(name, fields, w); });
}
Status TrackingDeserializer::read_enum(std::string_view name, std::span<const std::string_view> variants, Visitor& v) {
  return tracked(v, [&](Visitor& w) { return inner_.read_enum(name, variants, w); });
}
Status TrackingDeserializer::read_identifier(Visitor& v) {
  return tracked(v, [&](Visitor& w) { return inner_.read_identifier(w); });
}
Status TrackingDeserializer::read_ignored_any(Visitor& v) {
  return tracked(v, [&](Visitor& w) { return inner_.read_ignored_any(w); });
}

}  // namespace corvane::config
