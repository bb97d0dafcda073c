#pragma once
// The process's metrics: counters, gauges and histograms keyed by name and label set, rendered in
// the Prometheus text format. Histograms with configured buckets render as cumulative buckets;
// the others (the millisecond families and user histograms) as summaries over the most recent
// samples of each series.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http_server {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// A label set given as views: its names (fixed by the caller) and its values, as many.
struct LabelSet {
  std::span<const std::string_view> names;
  std::span<const std::string_view> values;
};

class MetricsRegistry {
  struct Cells;

 public:
  // Samples kept per summary series for its quantiles.
  static constexpr std::size_t kSummaryWindow = 1024;
  // Counters, gauge steps and bucketed histograms are kept per recording thread, each thread in
  // one of this many parts with its own lock, and summed when rendered: the threads of a busy
  // server do not queue on one lock per request.
  static constexpr std::size_t kShards = 32;

  MetricsRegistry();
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  void increment_counter(std::string_view name, const MetricLabels& labels, double by = 1.0);
  void set_gauge(std::string_view name, const MetricLabels& labels, double value);
  void add_gauge(std::string_view name, const MetricLabels& labels, double delta);
  void record_histogram(std::string_view name, const MetricLabels& labels, double value);
  // Gives the histogram `name` bucket bounds (ascending); call before recording into it.
  void set_buckets(std::string_view name, std::vector<double> bounds);

  // The same recordings for a label set given as views, into cells of the calling thread that
  // it alone writes: the requests of a busy server record without a lock and without building
  // label lists once their thread has met the label set. A summary, or a thread that has met
  // more label sets than it keeps cells for, records through the calls above.
  void increment_counter(std::string_view name, const LabelSet& labels, double by = 1.0);
  void add_gauge(std::string_view name, const LabelSet& labels, double delta);
  void record_histogram(std::string_view name, const LabelSet& labels, double value);

  // A gauge stepped more than once, its cells found once: a request's pending count, up when it
  // comes and down when it is answered. Its steps are atomic, so any thread may take them. The
  // name and the label set's texts must outlive it.
  class HeldGauge {
   public:
    void add(double delta);

   private:
    friend class MetricsRegistry;
    HeldGauge(MetricsRegistry& registry, Cells* cells, std::string_view name, LabelSet labels)
        : registry_(registry), cells_(cells), name_(name), labels_(labels) {}
    MetricsRegistry& registry_;
    Cells* cells_;  // none: stepped through the shared parts
    std::string_view name_;
    LabelSet labels_;
  };
  // The gauge `name` of `labels`, stepped by `delta` now.
  HeldGauge hold_gauge(std::string_view name, const LabelSet& labels, double delta);

  // Every family, each after its "# TYPE" line, series in label order.
  std::string render() const;

 private:
  enum class Kind { Counter, Gauge, Histogram, Summary };
  struct Series {
    double value = 0;                   // counter and gauge
    std::vector<std::uint64_t> counts;  // histogram: per bucket, not cumulative
    std::vector<double> window;         // summary: recent samples (ring)
    std::size_t next = 0;
    double sum = 0;
    std::uint64_t count = 0;
  };
  struct Family {
    Kind kind = Kind::Counter;
    std::vector<double> bounds;
    std::map<MetricLabels, Series> series;
  };
  using Families = std::map<std::string, Family, std::less<>>;
  struct Shard;

  // The calling thread's cells of `name` and `labels`, made on first use; none for a summary or
  // a thread whose cells are all taken.
  Cells* thread_cells(std::string_view name, Kind kind, const LabelSet& labels);
  static MetricLabels label_list(const LabelSet& labels);

  // The family `name` of `families`, made with `kind` (a histogram without buckets is a
  // summary) when missing. `buckets_` is read under `mutex_`.
  Family& family(Families& families, std::string_view name, Kind kind) const;
  Shard& own_shard() const;

  mutable std::mutex mutex_;
  // Summaries and the values gauges were set to; the sums of the parts are added when rendered.
  Families families_;
  std::map<std::string, std::vector<double>, std::less<>> buckets_;
  std::unique_ptr<Shard[]> shards_;
  // Every thread's cells, listed under `mutex_`; each is written by its thread alone.
  std::vector<std::unique_ptr<Cells>> cells_;
  // Tells this registry apart in the threads' lists of cells (an address may be reused).
  const std::uint64_t id_;
};

// The process-wide registry that every part of the program records into. Installing fails when
// one is installed already; before installation (metrics disabled) recorded values are dropped.
bool install_metrics_registry(std::shared_ptr<MetricsRegistry> registry);
std::shared_ptr<MetricsRegistry> installed_metrics_registry();

void record_counter(std::string_view name, const MetricLabels& labels, double by = 1.0);
void record_histogram(std::string_view name, const MetricLabels& labels, double value);
void record_gauge(std::string_view name, const MetricLabels& labels, double value);

// The per-request families of the API router.
inline constexpr std::string_view kRequestsTotal = "corvane_http_requests_total";
inline constexpr std::string_view kRequestsDuration = "corvane_http_requests_duration_seconds";
inline constexpr std::string_view kRequestsPending = "corvane_http_requests_pending";

// A registry with the request-duration buckets set.
std::shared_ptr<MetricsRegistry> make_request_metrics_registry();

// True when the metrics bind text, trimmed and lowered, is "off", "none" or "disabled".
bool metrics_bind_disabled(std::string_view bind_text);

}  // namespace corvane::http_server
