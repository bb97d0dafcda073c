#include "template_sources/config_markers.hpp"

#include <re2/re2.h>

#include "config/yaml/tree.hpp"
#include "config/yaml/value.hpp"
#include "config/yaml/writer.hpp"
#include "templates/reference_text.hpp"

namespace corvane::template_sources {

namespace {

bool managed(RunMode mode) {
  return mode == RunMode::ManagedServer || mode == RunMode::ManagedContainer;
}

const RE2& marker_pattern(RunMode mode) {
  static const RE2 self_hosted("a\\|((var|env|cx_var).+?)\\|");
  static const RE2 hosted("a\\|((var|cx_var).+?)\\|");
  return managed(mode) ? hosted : self_hosted;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t start = 0;
  for (auto hit = text.find(what); hit != std::string::npos; hit = text.find(what, start)) {
    out.append(text, start, hit - start);
    out += with;
    start = hit + what.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

boost::asio::awaitable<yaml::Value> interpolate_node(const yaml::Value& node, RunMode mode,
                                                     const MarkerResolver& resolve) {
  if (const auto* seq = node.if_sequence()) {
    yaml::Sequence out;
    out.reserve(seq->size());
    for (const auto& item : *seq) out.push_back(co_await interpolate_node(item, mode, resolve));
    co_return yaml::Value(std::move(out));
  }
  if (const auto* map = node.if_mapping()) {
    yaml::Mapping out;
    for (const auto& entry : *map) {
      out.push_back(entry.key, co_await interpolate_node(entry.value, mode, resolve));
    }
    co_return yaml::Value(std::move(out));
  }
  const auto* s = node.if_string();
  if (!s) co_return node;
  const auto markers = find_config_markers(*s, mode);
  if (markers.empty()) co_return node;
  std::string current = *s;
  for (const auto& m : markers) {
    auto value = co_await resolve(m.reference);
    // An unresolved marker stays for the run-time resolution; its messages are not ours to report.
    if (value) current = replace_all(std::move(current), m.marker, *value);
  }
  if (templates::is_single_reference(*s)) {
    if (auto typed = yaml::parse(current); typed && !typed->is_string()) co_return std::move(*typed);
  }
  co_return yaml::Value(std::move(current));
}

}  // namespace

std::vector<ConfigMarker> find_config_markers(std::string_view scalar, RunMode mode) {
  const RE2& re = marker_pattern(mode);
  std::vector<ConfigMarker> out;
  re2::StringPiece input(scalar.data(), scalar.size());
  std::size_t pos = 0;
  while (pos < scalar.size()) {
    re2::StringPiece parts[2];
    if (!re.Match(input, pos, scalar.size(), RE2::UNANCHORED, parts, 2)) break;
    out.push_back({std::string(parts[0].data(), parts[0].size()),
                   std::string(parts[1].data(), parts[1].size())});
    pos = static_cast<std::size_t>(parts[0].data() - scalar.data()) + parts[0].size();
  }
  return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> interpolate_config_globals(
    std::string text, RunMode mode, MarkerResolver resolve) {
  auto tree = yaml::parse(text);
  if (!tree) co_return std::unexpected("Failed to parse config: " + tree.error().text());
  const yaml::Value done = co_await interpolate_node(*tree, mode, resolve);
  auto written = yaml::to_yaml(done);
  if (!written) co_return std::unexpected("Failed to serialize config: " + written.error().text());
  co_return std::move(*written);
}

}  // namespace corvane::template_sources
