/*
 * Turns what the interface lookup leaves out of a configuration file into warnings. `report` takes
 * the current lookup, makes one text per file with `left_out_text`, and lets `shown_` choose by
 * position which of them to log. The helpers above build the phrases, and both the message and the
 * structured `left_out` list use `taken_text`, so an interface taken elsewhere is worded alike in
 * both. `left_out_text` expects a file with at least one schedule or taken interface, which is
 * what `left_out` returns.
 */
#include "loading/left_out_report.hpp"

#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "loading/config_registry.hpp"

namespace corvane::loading {

namespace {

std::string file_of(const ConfigStore& store) {
  // A configuration without a path is named by its configuration name instead, so the store must
  // hold a `config`.
  return store.path ? store.path->string() : fmt::format("configuration '{}'", store.config->name);
}

std::string_view trigger_text(Trigger trigger) {
  switch (trigger) {
    case Trigger::Cli:
      return "`corvane cli`";
    case Trigger::WebSocket:
      return "WebSocket frames";
    case Trigger::Mqtt:
      return "MQTT messages";
  }
  return "";
}

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The last item gets " and ", the ones between get a comma: for three items, i = 1 adds ", "
    // and i = 2 adds " and ".
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// "`orders`, run from a.yaml for WebSocket frames and `corvane cli`".
std::string taken_text(const LeftOutFile::Taken& taken) {
  std::vector<std::string> triggers;
  for (const Trigger trigger : taken.triggers) triggers.emplace_back(trigger_text(trigger));
  return fmt::format("`{}`, run from {} for {}", taken.interface, file_of(*taken.from),
                     joined(triggers));
}

// One text per item left out: each schedule, then each interface taken.
std::vector<std::string> left_out_items(const LeftOutFile& file) {
  std::vector<std::string> items;
  for (const auto& interface : file.schedules) {
    items.push_back(fmt::format("the schedule of `{}`", interface));
  }
  for (const auto& taken : file.taken) items.push_back(taken_text(taken));
  return items;
}

}  // namespace

std::string left_out_text(const LeftOutFile& file) {
  const std::string name = file.store->config->name;
  const std::string self = file_of(*file.store);
  std::vector<std::string> parts;
  if (!file.schedules.empty()) {
    std::vector<std::string> names;
    for (const auto& interface : file.schedules) names.push_back(fmt::format("`{}`", interface));
    // All the schedules share one part of the message, while each taken interface below gets its
    // own, since its source file and triggers can differ.
    parts.push_back(fmt::format("the schedule{} of {} (only the first file's schedules run)",
                                names.size() == 1 ? "" : "s", joined(names)));
  }
  for (const auto& taken : file.taken) parts.push_back(taken_text(taken));
  std::string listed;
  for (const auto& part : parts) {
    // Parts are separated by semicolons because a part can hold commas of its own from `joined`.
    if (!listed.empty()) listed += "; ";
    listed += part;
  }
  return fmt::format(
      "config '{}' is loaded from {} and from {}; the first by path is the one its name stands "
      "for, which leaves out of {}: {}. Give one of the files another `name`",
      name, file_of(*file.first), self, self, listed);
}

void LeftOutReport::report() {
  // The returned records share ownership of their stores, so they stay usable below even if the
  // registry moves on to another lookup.
  const auto files = config_registry().lookup()->left_out();
  std::vector<std::string> texts;
  // Text i belongs to file i. The callback below gets only a position and uses it for both
  // vectors, so no file may be skipped here.
  for (const auto& file : files) texts.push_back(left_out_text(file));
  shown_.update(texts, [&](std::size_t i) {
    // Named strings are needed because the log fields below take views of them.
    const std::string self = file_of(*files[i].store);
    const std::string first = file_of(*files[i].first);
    // The message may be cut in the log; the list names every item whole.
    boost::json::array items;
    for (auto& item : left_out_items(files[i])) items.emplace_back(std::move(item));
    CORVANE_WARN("corvane_configs", texts[i],
                 {"config", std::string_view(files[i].store->config->name)},
                 {"file", std::string_view(self)}, {"first", std::string_view(first)},
                 {"left_out", boost::json::value(std::move(items))});
  });
}

}  // namespace corvane::loading
