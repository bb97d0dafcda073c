/*
 * Records metrics into three kinds of storage and adds them up when they are rendered. A recording
 * by views goes to cells that belong to the calling thread; when there are none, it falls back to
 * the overload with a label list, which uses one of the locked shards. Summaries and set gauge
 * values live in the registry's own families under its mutex. Rendering merges all three by family
 * name and label list, then formats the result. Where both locks are needed, a shard's lock is
 * taken before the registry's mutex, never after it.
 */
#include "http_server/metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/unicode_text.hpp"
#include "http_server/http_types.hpp"

namespace corvane::http_server {
namespace {

// NaN and the infinities are handled first because the text format spells them its own way, unlike
// fmt's "nan" and "inf".
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

// Escapes the three characters that would break a quoted label value: a"b becomes a\"b, and a raw
// newline, which would end the sample's line, becomes a backslash and an n.
void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// name{a="1",b="2"} with an optional extra label last.
void append_sample(std::string& out, std::string_view name, const MetricLabels& labels,
                   std::string_view extra_name, std::string_view extra_value, double value) {
  out += name;
  if (!labels.empty() || !extra_name.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out.push_back(',');
      first = false;
      out += k;
      out += "=\"";
      append_label_value(out, v);
      out.push_back('"');
    }
    if (!extra_name.empty()) {
      if (!first) out.push_back(',');
      out += extra_name;
      out += "=\"";
      // Written without escaping, so callers must pass plain text; here it is number text or
      // "+Inf".
      out += extra_value;
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out += number_text(value);
  out.push_back('\n');
}

// The slot is built on the first call, so it can be used whatever the order in which other static
// objects are initialised.
std::atomic<std::shared_ptr<MetricsRegistry>>& global_slot() {
  static std::atomic<std::shared_ptr<MetricsRegistry>> slot;
  return slot;
}

}  // namespace

// The mutex guards the whole map, including the series inside it. Threads whose slots are equal
// modulo kShards share one shard.
struct MetricsRegistry::Shard {
  std::mutex mutex;
  Families families;
};

// One thread's share of one series. Its thread is the only writer: counters and histograms add
// with a plain load and store, gauges (which set_gauge may zero from another thread) with an
// atomic addition; the rendering reads them as they are.
struct MetricsRegistry::Cells {
  // Kind, name, labels and bounds are filled in before the cells are listed and do not change
  // afterwards, so the owning thread reads them without a lock.
  Kind kind = Kind::Counter;
  std::string name;
  MetricLabels labels;
  std::vector<double> bounds;  // histogram
  std::atomic<double> value{0};
  std::atomic<double> sum{0};
  std::atomic<std::uint64_t> count{0};
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts;  // per bucket, not cumulative
};

namespace {

// The load and the store are two separate steps, so a second writer would lose additions. Use it
// only on cells that the calling thread alone writes.
void add_owned(std::atomic<double>& cell, double by) {
  cell.store(cell.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

void add_owned(std::atomic<std::uint64_t>& cell, std::uint64_t by) {
  cell.store(cell.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

std::atomic<std::uint64_t> next_registry_id{0};

// Label sets a thread keeps cells for, over every registry.
constexpr std::size_t kThreadCells = 256;

}  // namespace

// Ids start at 1 and are not reused within the process, so cells remembered by a thread for a
// destroyed registry are not matched by a later one.
MetricsRegistry::MetricsRegistry()
    : shards_(std::make_unique<Shard[]>(kShards)),
      id_(next_registry_id.fetch_add(1, std::memory_order_relaxed) + 1) {}
// Defined here because destroying the shards and cells needs their complete types, which the
// header only declares.
MetricsRegistry::~MetricsRegistry() = default;

// Stops at the shorter of the two spans, so a name without a value is left out.
MetricLabels MetricsRegistry::label_list(const LabelSet& labels) {
  MetricLabels list;
  list.reserve(labels.names.size());
  for (std::size_t i = 0; i < labels.names.size() && i < labels.values.size(); ++i) {
    list.emplace_back(std::string(labels.names[i]), std::string(labels.values[i]));
  }
  return list;
}

// The usual call ends in the table lookup, without a lock or an allocation. Only the first meeting
// of a label set takes mutex_ to create and list its cells. The registry owns the cells, so what a
// thread recorded still counts after the thread has ended.
MetricsRegistry::Cells* MetricsRegistry::thread_cells(std::string_view name, Kind kind,
                                                      const LabelSet& labels) {
  struct Known {
    std::uint64_t registry;
    std::size_t hash;
    Kind kind;
    const char* name_at;  // where the caller's name text was (family names are constants)
    std::string name;
    std::vector<std::string> values;
    Cells* cells;  // none: recorded through the shared parts
  };
  // The thread's label sets, found through a table of their positions by hash (at most half
  // full, so a probe ends soon).
  struct KnownSets {
    std::array<std::uint16_t, 2 * kThreadCells> slots{};  // position + 1; 0: free
    std::vector<Known> list;
  };
  // One table serves every registry the thread records into, which is why the registry's id is
  // part of both the hash and the comparison. Entries are not removed, so those of destroyed
  // registries keep using up the kThreadCells places.
  thread_local KnownSets sets;
  auto& known = sets.list;
  // A multiplicative hash over where the name is (a family's name is a constant of its
  // recorder: the same text at another place only makes a second set of cells, which the
  // rendering adds up with the first) and the values, eight bytes at a time, each text's length
  // mixed in first.
  std::size_t hash = ((14695981039346656037u ^ id_) * 1099511628211u) ^
                     static_cast<std::size_t>(kind) ^
                     reinterpret_cast<std::uintptr_t>(name.data()) * 0x9E3779B97F4A7C15u;
  const auto mix = [&hash](std::string_view text) {
    constexpr std::size_t kPrime = 0x9E3779B97F4A7C15u;
    hash = (hash ^ text.size()) * kPrime;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      hash = (hash ^ word) * kPrime;
      hash ^= hash >> 29;
    }
    std::uint64_t tail = 0;
    if (i < text.size()) std::memcpy(&tail, text.data() + i, text.size() - i);
    hash = (hash ^ tail) * kPrime;
    hash ^= hash >> 29;
  };
  for (const auto value : labels.values) mix(value);
  std::size_t at = hash % sets.slots.size();
  // Linear probing: a free slot proves that the set is unknown, which holds because entries are
  // never taken out. With at most 256 entries in 512 slots there is always a free one to stop at.
  // The loop then leaves `at` on the slot where the new entry goes.
  for (; sets.slots[at] != 0; at = (at + 1) % sets.slots.size()) {
    const Known& k = known[sets.slots[at] - 1];
    // The name's text is compared as well as its address, since other text may later stand at the
    // same address.
    if (k.hash != hash || k.registry != id_ || k.kind != kind || k.name_at != name.data() ||
        k.name != name || k.values.size() != labels.values.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < k.values.size() && same; ++i) same = k.values[i] == labels.values[i];
    if (same) return k.cells;
  }
  // With the table full, a new label set gets no cells and its caller records through the shards;
  // sets already known keep theirs.
  if (known.size() >= kThreadCells) return nullptr;
  Known entry{id_, hash, kind, name.data(), std::string(name), {}, nullptr};
  for (const auto value : labels.values) entry.values.emplace_back(value);
  {
    std::lock_guard lock(mutex_);
    auto made = std::make_unique<Cells>();
    made->kind = kind;
    made->name = std::string(name);
    made->labels = label_list(labels);
    bool summary = false;
    if (kind == Kind::Histogram) {
      if (auto b = buckets_.find(name); b != buckets_.end()) {
        made->bounds = b->second;
        // One count more than there are bounds, for values above the last bound. The array starts
        // at zero.
        made->counts = std::make_unique<std::atomic<std::uint64_t>[]>(made->bounds.size() + 1);
      } else {
        // The entry is still remembered, with no cells, so later calls learn this from the table
        // without taking mutex_. Buckets set afterwards therefore do not reach this entry.
        summary = true;
      }
    }
    if (!summary) {
      // The pointer stays valid when cells_ grows, because the vector moves the owning pointers
      // and not the cells.
      entry.cells = made.get();
      cells_.push_back(std::move(made));
    }
  }
  Cells* cells = entry.cells;
  known.push_back(std::move(entry));
  // Stores the position plus one, since 0 marks a free slot: the first entry, at position 0, is
  // stored as 1.
  sets.slots[at] = static_cast<std::uint16_t>(known.size());
  return cells;
}

void MetricsRegistry::increment_counter(std::string_view name, const LabelSet& labels, double by) {
  if (Cells* cells = thread_cells(name, Kind::Counter, labels)) {
    add_owned(cells->value, by);
    return;
  }
  // The label list selects the overload that records into a shard, so this is not a recursion.
  increment_counter(name, label_list(labels), by);
}

void MetricsRegistry::add_gauge(std::string_view name, const LabelSet& labels, double delta) {
  if (Cells* cells = thread_cells(name, Kind::Gauge, labels)) {
    cells->value.fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  add_gauge(name, label_list(labels), delta);
}

MetricsRegistry::HeldGauge MetricsRegistry::hold_gauge(std::string_view name,
                                                       const LabelSet& labels, double delta) {
  HeldGauge held(*this, thread_cells(name, Kind::Gauge, labels), name, labels);
  held.add(delta);
  return held;
}

// With cells, each step goes to the cells found at the start, whichever thread calls. Without them
// it goes to the calling thread's shard: +1 in one shard and -1 in another still render as 0.
void MetricsRegistry::HeldGauge::add(double delta) {
  if (cells_ != nullptr) {
    cells_->value.fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  registry_.add_gauge(name_, label_list(labels_), delta);
}

void MetricsRegistry::record_histogram(std::string_view name, const LabelSet& labels,
                                       double value) {
  if (Cells* cells = thread_cells(name, Kind::Histogram, labels)) {
    add_owned(cells->sum, value);
    add_owned(cells->count, 1);
    const auto& bounds = cells->bounds;
    // Finds the first bound not below the value, so a value equal to a bound belongs to that
    // bound's bucket. With bounds 0.1 and 0.5, 0.1 gives index 0, 0.3 gives 1 and 2 gives 2, the
    // bucket above all bounds.
    auto at = std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
    add_owned(cells->counts[static_cast<std::size_t>(at)], 1);
    return;
  }
  record_histogram(name, label_list(labels), value);
}

MetricsRegistry::Shard& MetricsRegistry::own_shard() const {
  // Threads take the parts in turn, so the workers of a server each have one to themselves.
  static std::atomic<std::size_t> next_slot{0};
  // Chosen once per thread and used for every registry. The 33rd thread gets the same slot as the
  // first.
  thread_local const std::size_t slot = next_slot.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[slot];
}

// The caller must hold the lock that guards `families`. Asking for Kind::Histogram may lock
// mutex_, which is not recursive, so code that already holds mutex_ must pass another kind. When
// the family exists, its kind stays and the argument is ignored.
MetricsRegistry::Family& MetricsRegistry::family(Families& families, std::string_view name,
                                                 Kind kind) const {
  auto it = families.find(name);
  if (it == families.end()) {
    Family f;
    f.kind = kind;
    if (kind == Kind::Histogram) {
      std::lock_guard lock(mutex_);
      if (auto b = buckets_.find(name); b != buckets_.end()) {
        // The bounds are copied when the family is made, so a later set_buckets does not change
        // it.
        f.bounds = b->second;
      } else {
        f.kind = Kind::Summary;
      }
    }
    it = families.emplace(std::string(name), std::move(f)).first;
  }
  return it->second;
}

void MetricsRegistry::increment_counter(std::string_view name, const MetricLabels& labels,
                                        double by) {
  Shard& shard = own_shard();
  std::lock_guard lock(shard.mutex);
  // The label list is the key in the order given, so the same labels in another order make a
  // separate series.
  family(shard.families, name, Kind::Counter).series[labels].value += by;
}

// The set value becomes a base in families_, and rendering adds the steps from shards and cells to
// it. If the shards hold +3 and the gauge is set to 10, they are zeroed and 10 is stored; a later
// step of +2 renders as 12.
void MetricsRegistry::set_gauge(std::string_view name, const MetricLabels& labels, double value) {
  // The steps added before the setting are dropped from every part; one added meanwhile counts
  // as added after it.
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    auto f = shards_[i].families.find(name);
    if (f == shards_[i].families.end()) continue;
    if (auto s = f->second.series.find(labels); s != f->second.series.end()) s->second.value = 0;
  }
  // Taken only after the last shard lock is released, which keeps to the lock order.
  std::lock_guard lock(mutex_);
  for (const auto& cells : cells_) {
    if (cells->kind == Kind::Gauge && cells->name == name && cells->labels == labels) {
      cells->value.store(0, std::memory_order_relaxed);
    }
  }
  family(families_, name, Kind::Gauge).series[labels].value = value;
}

void MetricsRegistry::add_gauge(std::string_view name, const MetricLabels& labels, double delta) {
  Shard& shard = own_shard();
  std::lock_guard lock(shard.mutex);
  family(shard.families, name, Kind::Gauge).series[labels].value += delta;
}

void MetricsRegistry::record_histogram(std::string_view name, const MetricLabels& labels,
                                       double value) {
  {
    Shard& shard = own_shard();
    std::lock_guard lock(shard.mutex);
    Family& f = family(shard.families, name, Kind::Histogram);
    // The family in the shard tells which way to go. Without buckets it was made as a summary and
    // stays empty there, a mere marker, while the sample goes to the shared window below. The
    // shard's lock is released before mutex_ is taken.
    if (f.kind == Kind::Histogram) {
      Series& s = f.series[labels];
      s.sum += value;
      s.count += 1;
      if (s.counts.empty()) s.counts.assign(f.bounds.size() + 1, 0);
      auto at = std::lower_bound(f.bounds.begin(), f.bounds.end(), value) - f.bounds.begin();
      s.counts[static_cast<std::size_t>(at)] += 1;
      return;
    }
  }
  // A summary keeps the most recent samples of all threads in one window.
  std::lock_guard lock(mutex_);
  // Asks for Summary, not Histogram, so that family() does not lock mutex_ a second time.
  Series& s = family(families_, name, Kind::Summary).series[labels];
  s.sum += value;
  s.count += 1;
  // The window grows to kSummaryWindow samples and then becomes a ring in which `next` points at
  // the oldest one to overwrite. Sum and count still cover all samples ever recorded, so after
  // 1500 samples the count is 1500 but the quantiles come from the last 1024.
  if (s.window.size() < kSummaryWindow) {
    s.window.push_back(value);
  } else {
    s.window[s.next] = value;
    s.next = (s.next + 1) % kSummaryWindow;
  }
}

void MetricsRegistry::set_buckets(std::string_view name, std::vector<double> bounds) {
  std::lock_guard lock(mutex_);
  // The binary search for a value's bucket and the cumulative rendering both depend on ascending
  // bounds.
  std::sort(bounds.begin(), bounds.end());
  buckets_[std::string(name)] = std::move(bounds);
}

std::string MetricsRegistry::render() const {
  // The parts are locked one at a time, never under `mutex_`: recording takes a part's lock
  // first and may then take `mutex_`.
  Families merged;
  {
    std::lock_guard lock(mutex_);
    // Working on a copy lets the text be built without holding a lock. The parts are read one
    // after another, so the output is not a snapshot of a single moment.
    merged = families_;
    for (const auto& cells : cells_) {
      // The first source to bring a name decides the family's kind and bounds; the others only add
      // to its series. Several threads' cells for one label set add up here.
      auto [at, fresh] = merged.try_emplace(cells->name);
      Family& f = at->second;
      if (fresh) {
        f.kind = cells->kind;
        f.bounds = cells->bounds;
      }
      Series& into = f.series[cells->labels];
      into.value += cells->value.load(std::memory_order_relaxed);
      into.sum += cells->sum.load(std::memory_order_relaxed);
      into.count += cells->count.load(std::memory_order_relaxed);
      if (cells->counts) {
        const std::size_t buckets = cells->bounds.size() + 1;
        if (into.counts.size() < buckets) into.counts.resize(buckets, 0);
        for (std::size_t b = 0; b < buckets; ++b) {
          into.counts[b] += cells->counts[b].load(std::memory_order_relaxed);
        }
      }
    }
  }
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    for (const auto& [name, part] : shards_[i].families) {
      // These are the empty markers left by record_histogram; the samples themselves came in with
      // families_.
      if (part.kind == Kind::Summary) continue;
      auto [at, fresh] = merged.try_emplace(name);
      Family& f = at->second;
      if (fresh) {
        f.kind = part.kind;
        f.bounds = part.bounds;
      }
      for (const auto& [labels, s] : part.series) {
        Series& into = f.series[labels];
        into.value += s.value;
        into.sum += s.sum;
        into.count += s.count;
        if (into.counts.size() < s.counts.size()) into.counts.resize(s.counts.size(), 0);
        for (std::size_t b = 0; b < s.counts.size(); ++b) into.counts[b] += s.counts[b];
      }
    }
  }
  std::string out;
  for (const auto& [name, f] : merged) {
    switch (f.kind) {
      case Kind::Counter:
        out += "# TYPE " + name + " counter\n";
        for (const auto& [labels, s] : f.series) append_sample(out, name, labels, {}, {}, s.value);
        break;
      case Kind::Gauge:
        out += "# TYPE " + name + " gauge\n";
        for (const auto& [labels, s] : f.series) append_sample(out, name, labels, {}, {}, s.value);
        break;
      case Kind::Histogram:
        out += "# TYPE " + name + " histogram\n";
        for (const auto& [labels, s] : f.series) {
          std::uint64_t cumulative = 0;
          // Runs one step past the last bound for the "+Inf" bucket. Stored counts of 1, 0 and 2
          // with bounds 0.1 and 0.5 are written as 1, 1 and 3.
          for (std::size_t i = 0; i <= f.bounds.size(); ++i) {
            cumulative += s.counts.empty() ? 0 : s.counts[i];
            std::string le = i < f.bounds.size() ? number_text(f.bounds[i]) : "+Inf";
            append_sample(out, name + "_bucket", labels, "le", le,
                          static_cast<double>(cumulative));
          }
          append_sample(out, name + "_sum", labels, {}, {}, s.sum);
          append_sample(out, name + "_count", labels, {}, {}, static_cast<double>(s.count));
        }
        break;
      case Kind::Summary:
        out += "# TYPE " + name + " summary\n";
        for (const auto& [labels, s] : f.series) {
          // The ring is in order of arrival, so a copy is sorted to read the quantiles by
          // position.
          std::vector<double> sorted = s.window;
          std::sort(sorted.begin(), sorted.end());
          for (double q : {0.0, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0}) {
            double v = 0;
            if (!sorted.empty()) {
              // Nearest rank, counted from 1. With 4 samples, 0.5 gives rank 2 and so index 1, and
              // 0.9 gives 3.6, rounded up to rank 4 and index 3. Quantile 0 gives rank 0, which is
              // mapped to the smallest sample.
              auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
              v = sorted[rank == 0 ? 0 : rank - 1];
            }
            append_sample(out, name, labels, "quantile", number_text(q), v);
          }
          append_sample(out, name + "_sum", labels, {}, {}, s.sum);
          append_sample(out, name + "_count", labels, {}, {}, static_cast<double>(s.count));
        }
        break;
    }
  }
  return out;
}

bool install_metrics_registry(std::shared_ptr<MetricsRegistry> registry) {
  std::shared_ptr<MetricsRegistry> expected;
  // Swaps the registry in only while the slot is empty, in one atomic step, so of several threads
  // installing at once just one succeeds.
  return global_slot().compare_exchange_strong(expected, std::move(registry));
}

std::shared_ptr<MetricsRegistry> installed_metrics_registry() { return global_slot().load(); }

void record_counter(std::string_view name, const MetricLabels& labels, double by) {
  // The local shared pointer keeps the registry alive until the recording is done.
  if (auto r = installed_metrics_registry()) r->increment_counter(name, labels, by);
}

void record_histogram(std::string_view name, const MetricLabels& labels, double value) {
  if (auto r = installed_metrics_registry()) r->record_histogram(name, labels, value);
}

void record_gauge(std::string_view name, const MetricLabels& labels, double value) {
  // Replaces the gauge's value, including steps added to it earlier.
  if (auto r = installed_metrics_registry()) r->set_gauge(name, labels, value);
}

std::shared_ptr<MetricsRegistry> make_request_metrics_registry() {
  auto registry = std::make_shared<MetricsRegistry>();
  // Set before the registry is handed out, so no duration can be recorded as a summary first. The
  // bounds are in seconds.
  registry->set_buckets(kRequestsDuration,
                        {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  return registry;
}

bool metrics_bind_disabled(std::string_view bind_text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
                                      c == '\f' || c == '\v'; };
  while (!bind_text.empty() && is_blank(bind_text.front())) bind_text.remove_prefix(1);
  while (!bind_text.empty() && is_blank(bind_text.back())) bind_text.remove_suffix(1);
  std::string lowered = text::ascii_lower(bind_text);
  // The whole trimmed text must match: " Off " counts as disabled, while "offline" or a blank text
  // does not.
  return lowered == "off" || lowered == "none" || lowered == "disabled";
}

}  // namespace corvane::http_server
