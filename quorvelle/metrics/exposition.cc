/*
 * Turns a Metrics and a Snapshot into one string of Prometheus text. WriteExposition drives a
 * Writer that appends to a single string: a family's header first, then its samples, with the text
 * moved out once at the end. Counters are loaded one at a time while other threads may still add
 * to them, so figures within one scrape can differ slightly. Label values that are not fixed in
 * the code pass through Label, which escapes them.
 */
#include "quorvelle/metrics/exposition.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace quorvelle::metrics {

namespace {

class Writer {
 public:
  // Both lines pass through Append in one piece, so name, help and type must fit its buffer; the
  // help is written unescaped and must hold no line feed.
  void Family(const char* name, const char* type, const char* help) {
    Append("# HELP quorvelle_%s %s\n# TYPE quorvelle_%s %s\n", name, help, name, type);
  }
  void Sample(const char* name, int64_t value, std::string_view labels = {}) {
    text_ += "quorvelle_";
    text_ += name;
    Labels(labels);
    Append(" %" PRId64 "\n", value);
  }
  void SampleDouble(const char* name, double value, std::string_view labels = {}) {
    text_ += "quorvelle_";
    text_ += name;
    Labels(labels);
    Append(" %.17g\n", value);
  }
  // A histogram family whose units become the base unit through `scale`.
  void HistogramSamples(const char* name, const Histogram& h, double scale) {
    const std::string bucket = std::string(name) + "_bucket";
    char le[64];
    for (size_t i = 0; i < h.bounds().size(); ++i) {
      // Six significant digits are enough for the bounds and hide binary rounding: 5000 µs times
      // 1e-6 gives le="0.005".
      std::snprintf(le, sizeof le, "le=\"%g\"", static_cast<double>(h.bounds()[i]) * scale);
      Sample(bucket.c_str(), static_cast<int64_t>(h.CumulativeCount(i)), le);
    }
    // Read once, so the +Inf bucket and _count carry the same number even while Observe runs on
    // another thread.
    const uint64_t count = h.count();
    Sample(bucket.c_str(), static_cast<int64_t>(count), "le=\"+Inf\"");
    SampleDouble((std::string(name) + "_sum").c_str(), static_cast<double>(h.sum()) * scale);
    Sample((std::string(name) + "_count").c_str(), static_cast<int64_t>(count));
  }
  std::string Take() { return std::move(text_); }

 private:
  // Copies the labels as they are, so they must arrive escaped; without labels no braces are
  // written.
  void Labels(std::string_view labels) {
    if (labels.empty()) return;
    text_ += '{';
    text_ += labels;
    text_ += '}';
  }
  template <class... Args>
  void Append(const char* format, Args... args) {
    char buffer[512];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    // snprintf returns the length the full text needs, which can exceed the buffer: for 600 only
    // the 511 bytes present are appended, and an error (negative) appends nothing.
    if (n > 0) text_.append(buffer, static_cast<size_t>(std::min<int>(n, sizeof buffer - 1)));
  }
  std::string text_;
};

std::string Label(const char* name, std::string_view value) {
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// A family's samples must stay together under its header, which is why the namespace table and the
// copies are walked once per family.
std::string WriteExposition(const Metrics& m, const Snapshot& s) {
  Writer w;
  w.Family("build_info", "gauge", "Always 1; the version of the running program is its label.");
  w.Sample("build_info", 1, Label("version", s.version));
  w.Family("process_start_time_seconds", "gauge", "When the process started, in Unix seconds.");
  w.Sample("process_start_time_seconds",
           std::chrono::duration_cast<std::chrono::seconds>(m.started_at.time_since_epoch()).count());
  w.Family("cluster_active", "gauge", "1 while this member does the work (always outside a cluster), 0 on standby.");
  w.Sample("cluster_active", s.active ? 1 : 0);

  w.Family("oplog_position_handed_on_seconds", "gauge",
           "Unix seconds of the newest oplog position handed on to the pipeline.");
  // The seconds are the high half: 1700 * 2^32 + 5 prints as 1700. Before a position is stored the
  // field is 0 and so is the sample.
  w.Sample("oplog_position_handed_on_seconds", PositionSeconds(m.position_handed.load(std::memory_order_relaxed)));
  w.Family("oplog_position_saved_seconds", "gauge", "Unix seconds of the newest oplog position saved for resume.");
  w.Sample("oplog_position_saved_seconds", PositionSeconds(m.position_saved.load(std::memory_order_relaxed)));
  w.Family("oplog_lag_seconds", "gauge",
           "Seconds between the newest oplog operation (read at most once a second) and the position reached.");
  // While the lag is unknown the family has no sample, since a 0 would read as fully caught up.
  if (s.lag_seconds) w.SampleDouble("oplog_lag_seconds", *s.lag_seconds);

  w.Family("operations_total", "counter", "Oplog operations handed on to the pipeline, by kind.");
  // The index is the enum value as well as the place in the name table, so both must keep the same
  // order. Kinds never seen are written as 0.
  for (size_t k = 0; k < kOpKinds; ++k)
    w.Sample("operations_total", static_cast<int64_t>(m.operations[k].value()), Label("kind", kOpKindNames[k]));
  w.Family("fetch_batches_total", "counter", "Batches of operations whose documents were read from MongoDB.");
  w.Sample("fetch_batches_total", static_cast<int64_t>(m.fetch_batches.value()));
  w.Family("fetch_batch_operations", "histogram", "Operations per fetch batch.");
  w.HistogramSamples("fetch_batch_operations", m.fetch_batch_size, 1);

  w.Family("elasticsearch_actions_total", "counter", "Bulk actions by outcome.");
  // An action sent again counts as retried for each such attempt and then under its final outcome,
  // so the sum over outcomes can exceed the number of actions.
  for (size_t k = 0; k < kOutcomes; ++k)
    w.Sample("elasticsearch_actions_total", static_cast<int64_t>(m.actions[k].value()),
             Label("outcome", kOutcomeNames[k]));
  w.Family("elasticsearch_bulk_requests_total", "counter", "Bulk requests sent.");
  w.Sample("elasticsearch_bulk_requests_total", static_cast<int64_t>(m.bulk_requests.value()));
  w.Family("elasticsearch_bulk_request_duration_seconds", "histogram",
           "Time from sending a bulk request to its answer.");
  w.HistogramSamples("elasticsearch_bulk_request_duration_seconds", m.bulk_latency, 1e-6);
  w.Family("elasticsearch_sent_bytes_total", "counter", "Bytes of bulk request bodies sent.");
  w.Sample("elasticsearch_sent_bytes_total", static_cast<int64_t>(m.bytes_sent.value()));
  w.Family("elasticsearch_retries_total", "counter", "Bulk attempts that left actions to send again.");
  w.Sample("elasticsearch_retries_total", static_cast<int64_t>(m.retries.value()));
  w.Family("elasticsearch_backoff_seconds", "gauge", "The wait before the next bulk retry; 0 when none is waiting.");
  w.SampleDouble("elasticsearch_backoff_seconds", static_cast<double>(m.backoff_millis.value()) / 1000.0);
  w.Family("dead_lettered_actions_total", "counter", "Actions refused for good and written to the dead-letter file.");
  w.Sample("dead_lettered_actions_total", static_cast<int64_t>(m.dead_lettered.value()));

  w.Family("queue_depth", "gauge", "Items waiting in each queue of the pipeline.");
  w.Sample("queue_depth", s.tailer_queue, "queue=\"tailer\"");
  w.Sample("queue_depth", s.indexer_queue, "queue=\"indexer\"");
  w.Family("actions_in_flight", "gauge", "Bulk actions queued and not yet settled by Elasticsearch.");
  w.Sample("actions_in_flight", m.actions_in_flight.value());
  w.Family("unsettled_operations", "gauge", "Operations whose position cannot be saved yet.");
  w.Sample("unsettled_operations", s.unsettled);

  w.Family("namespace_operations_total", "counter", "Operations handed on, per namespace.");
  // Slot order, with the shared overflow entry last. A namespace added between two of these walks
  // can show up in a later family only.
  m.namespaces.ForEach([&](const NamespaceCounts& n) {
    w.Sample("namespace_operations_total", static_cast<int64_t>(n.operations.value()), Label("namespace", n.ns));
  });
  w.Family("transform_calls_total", "counter", "Transform runs, per namespace.");
  m.namespaces.ForEach([&](const NamespaceCounts& n) {
    if (n.transform_calls.value() > 0)
      w.Sample("transform_calls_total", static_cast<int64_t>(n.transform_calls.value()), Label("namespace", n.ns));
  });
  w.Family("transform_failures_total", "counter", "Transform runs that failed, per namespace.");
  m.namespaces.ForEach([&](const NamespaceCounts& n) {
    // Tests the calls, not the failures, so a namespace whose transforms all succeed shows an
    // explicit 0.
    if (n.transform_calls.value() > 0)
      w.Sample("transform_failures_total", static_cast<int64_t>(n.transform_failures.value()),
               Label("namespace", n.ns));
  });
  w.Family("copy_documents_total", "counter", "Documents the initial copy has copied, per namespace.");
  // Needs one entry per namespace in `copies`: a second would repeat the same series.
  for (const CopyCounts& c : s.copies) w.Sample("copy_documents_total", c.copied, Label("namespace", c.ns));
  w.Family("copy_documents_expected", "gauge",
           "The collection's document count when its initial copy began, per namespace.");
  for (const CopyCounts& c : s.copies) w.Sample("copy_documents_expected", c.estimated, Label("namespace", c.ns));
  w.Family("copy_done", "gauge", "1 once the initial copy of the namespace has finished, 0 while it runs.");
  for (const CopyCounts& c : s.copies) w.Sample("copy_done", c.done ? 1 : 0, Label("namespace", c.ns));
  return w.Take();
}

}  // namespace quorvelle::metrics
