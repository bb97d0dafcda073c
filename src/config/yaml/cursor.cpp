#include "config/yaml/cursor.hpp"

#include <fmt/format.h>

#include "config/yaml/scalar.hpp"
#include "config/yaml/value.hpp"

namespace corvane::yaml {

Cursor::Cursor(const Document& doc, Limits limits)
    : doc_(&doc),
      max_depth_(limits.max_depth),
      alias_budget_(limits.alias_budget ? limits.alias_budget : 100 * doc.parser_events) {
  frames_.push_back(Frame{0, doc.events.size()});
}

void Cursor::drop_finished_frames() {
  while (frames_.size() > 1 && frames_.back().pos >= frames_.back().end) frames_.pop_back();
}

bool Cursor::at_end() const { return frames_.size() == 1 && frames_[0].pos >= frames_[0].end; }

const Event* Cursor::peek_raw() const {
  if (at_end()) return nullptr;
  return &doc_->events[frames_.back().pos];
}

std::expected<const Event*, Error> Cursor::peek() {
  if (at_end()) return std::unexpected(Error::plain("EOF while parsing a value"));
  Frame& top = frames_.back();
  const Event& ev = doc_->events[top.pos];
  if (ev.kind != EventKind::Alias) return &ev;
  if (ev.target == no_index) {
    return std::unexpected(Error{fmt::format("reference to non existing anchor [{}]", ev.value),
                                 path_, ev.start, Error::Form::Positioned});
  }
  const Event& target = doc_->events[ev.target];
  ++aliases_;
  charge_ += target.end_index - ev.target + 1;
  if (charge_ > alias_budget_) {
    return std::unexpected(Error{"repetition limit exceeded", path_, ev.start, Error::Form::Plain});
  }
  ++top.pos;
  frames_.push_back(Frame{ev.target, target.end_index + 1});
  return &target;
}

std::expected<const Event*, Error> Cursor::next() {
  auto ev = peek();
  if (!ev) return ev;
  const Event& e = **ev;
  if (e.kind == EventKind::MappingStart || e.kind == EventKind::SequenceStart) {
    if (depth_ >= max_depth_) {
      return std::unexpected(
          Error{"recursion limit exceeded", path_, e.start, Error::Form::Positioned});
    }
    ++depth_;
  } else if (e.kind == EventKind::MappingEnd || e.kind == EventKind::SequenceEnd) {
    --depth_;
  }
  ++frames_.back().pos;
  drop_finished_frames();
  return ev;
}

std::expected<void, Error> Cursor::skip() {
  std::size_t open = 0;
  do {
    auto ev = next();
    if (!ev) return std::unexpected(ev.error());
    switch ((*ev)->kind) {
      case EventKind::MappingStart:
      case EventKind::SequenceStart: ++open; break;
      case EventKind::MappingEnd:
      case EventKind::SequenceEnd: --open; break;
      default: break;
    }
  } while (open > 0);
  return {};
}

Error Cursor::error_at(const Mark& mark, std::string message) const {
  return Error{std::move(message), path_, mark, Error::Form::Node};
}

std::expected<void, Error> MappingKeys::add(const Cursor& cursor, const Event& key) {
  if (key.kind != EventKind::Scalar) return {};
  if (seen_.insert(key.value).second) return {};
  return std::unexpected(cursor.error_at(mapping_, duplicate_key_message(key)));
}

}  // namespace corvane::yaml
