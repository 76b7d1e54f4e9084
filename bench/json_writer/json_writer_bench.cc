// The JSON writer against libbson's own relaxed extended JSON on the same
// documents: a 1 KiB and a 16 KiB document of mixed kinds and a deeply
// nested one. Figures are MB/s of JSON produced; at the end the ratio of
// each of our writers to libbson is printed (from the medians when run with
// --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/bson.h"
#include "common/document.h"
#include "quorvelle/pipeline/bulk/json_writer.h"

namespace {

using common::BsonDoc;

// Fields of one order line-like record: text (one with characters that are
// escaped, one non-ASCII), numbers of every width, a date, an id, flags.
void AppendRecordFields(bson_t* b, int i) {
  bson_oid_t oid;
  // A null context selects libbson's default one, so the id differs from call to call, but an
  // ObjectId is always 12 bytes and the document size stays the same.
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(b, "_id", &oid);
  BSON_APPEND_UTF8(b, "sku", ("SKU-" + std::to_string(100000 + i)).c_str());
  BSON_APPEND_UTF8(b, "title", "Stainless steel kettle, 1.7 l, with <auto> shut-off & \"boil dry\" guard");
  BSON_APPEND_UTF8(b, "city", "Zürich – Genève");
  BSON_APPEND_INT32(b, "quantity", 3 + i);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a writer that passed int64 values
  // through double would print a number ending in 992 for i = 0.
  BSON_APPEND_INT64(b, "views", 9007199254740993LL + i);
  BSON_APPEND_DOUBLE(b, "price", 49.95 + i);
  BSON_APPEND_DOUBLE(b, "weight", 0.000125 * (i + 1));
  BSON_APPEND_DATE_TIME(b, "created", 1488603967120 + i * 1000LL);
  BSON_APPEND_BOOL(b, "active", i % 2 == 0);
  BSON_APPEND_NULL(b, "discontinued");
  bson_t tags, dims;
  // tags is written directly into b's buffer, so b must take no other member until the matching
  // end call. A BSON array is a document whose keys are the decimal indexes "0", "1", "2".
  BSON_APPEND_ARRAY_BEGIN(b, "tags", &tags);
  BSON_APPEND_UTF8(&tags, "0", "kitchen");
  BSON_APPEND_UTF8(&tags, "1", "appliance");
  BSON_APPEND_INT32(&tags, "2", 42);
  bson_append_array_end(b, &tags);
  BSON_APPEND_DOCUMENT_BEGIN(b, "dimensions", &dims);
  BSON_APPEND_DOUBLE(&dims, "w", 22.5);
  BSON_APPEND_DOUBLE(&dims, "h", 25.0);
  BSON_APPEND_DOUBLE(&dims, "d", 16.25);
  BSON_APPEND_UTF8(&dims, "unit", "cm");
  bson_append_document_end(b, &dims);
}

BsonDoc Mixed1K() {
  BsonDoc doc;
  AppendRecordFields(doc.get(), 0);
  // Only the first nine bytes are given; the other 39 are zero.
  const uint8_t bytes[48] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  BSON_APPEND_BINARY(doc.get(), "thumbnail", BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
  BSON_APPEND_TIMESTAMP(doc.get(), "synced", 1700000000, 1);
  BSON_APPEND_UTF8(doc.get(), "description",
                   "A kettle for every kitchen. Fills through the spout or the lid, shows the water level on "
                   "both sides and keeps the cord tidy in its base. Descale monthly in hard-water areas; the "
                   "filter lifts out for rinsing. Two years of warranty.");
  BSON_APPEND_UTF8(doc.get(), "care",
                   "Wipe the outside with a damp cloth; never immerse the base. Boil a mix of water and "
                   "citric acid to descale, then rinse twice. Keep away from children and stand on a flat, "
                   "dry surface. Spare filters: part 4711-B, sold in pairs.");
  BSON_APPEND_DOUBLE(doc.get(), "rating", 4.6);
  BSON_APPEND_INT32(doc.get(), "reviews", 1287);
  return doc;
}

BsonDoc Mixed16K() {
  BsonDoc doc;
  AppendRecordFields(doc.get(), 0);
  bson_t lines;
  BSON_APPEND_ARRAY_BEGIN(doc.get(), "lines", &lines);
  // With the record at the top level this makes 44 sets of the same fields. i shifts the numbers
  // and flips the flag, so the array elements are not identical.
  for (int i = 0; i < 43; ++i) {
    bson_t line;
    const std::string key = std::to_string(i);
    bson_append_document_begin(&lines, key.c_str(), -1, &line);
    AppendRecordFields(&line, i);
    bson_append_document_end(&lines, &line);
  }
  bson_append_array_end(doc.get(), &lines);
  return doc;
}

BsonDoc Nested() {
  BsonDoc doc;
  BSON_APPEND_UTF8(doc.get(), "leaf", "bottom");
  // Builds from the inside out: each pass wraps the document so far as the "child" of a new one.
  // The 90 passes around the leaf give 91 levels, with level 0 next to the leaf and level 89
  // outermost.
  for (int level = 0; level < 90; ++level) {
    BsonDoc outer;
    BSON_APPEND_INT32(outer.get(), "level", level);
    BSON_APPEND_UTF8(outer.get(), "name", "node");
    BSON_APPEND_DOUBLE(outer.get(), "score", level * 1.5);
    // This copies doc's bytes into outer, so doc can be overwritten by the move that follows.
    BSON_APPEND_DOCUMENT(outer.get(), "child", doc.get());
    doc = std::move(outer);
  }
  return doc;
}

// One document in both forms the writers accept, so that their speeds are measured on equal
// content.
struct Sample {
  const char* name;
  BsonDoc bson;
  common::Document tree;
};

// Builds the samples on the first call and does not resize the vector afterwards. The benchmarks
// hold pointers to its elements, so anything that adds or moves elements after registration would
// leave them dangling.
std::vector<Sample>& Samples() {
  static std::vector<Sample> samples = [] {
    std::vector<Sample> out;
    for (auto& [name, make] : std::vector<std::pair<const char*, BsonDoc (*)()>>{
             {"mixed_1KiB", Mixed1K}, {"mixed_16KiB", Mixed16K}, {"nested_90", Nested}}) {
      BsonDoc bson = make();
      common::Result<common::Document> tree = common::Document::FromBson(bson.get());
      out.push_back(Sample{name, std::move(bson), std::move(*tree)});
    }
    return out;
  }();
  return samples;
}

// Times the writer that reads BSON directly. out lives across iterations and clear() keeps its
// capacity, so buffer growth is paid for in the early iterations only. A failed write marks the
// run as an error, and RatioReporter then leaves it out.
void WriteFromBson(benchmark::State& state, const Sample* sample) {
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    if (!quorvelle::AppendDocumentJson(sample->bson.get(), &out).ok()) state.SkipWithError("write failed");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the JSON produced, not the BSON read, which makes the rate comparable with the other
  // writers; the BSON size is reported as a counter of its own.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["bson_bytes"] = sample->bson.get()->len;
}

void WriteFromDocument(benchmark::State& state, const Sample* sample) {
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    if (!quorvelle::AppendDocumentJson(sample->tree, &out).ok()) state.SkipWithError("write failed");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The baseline. libbson returns a newly allocated string on each call, so its figure includes one
// allocation and one free per document, which the writers with a reused buffer do not have.
void WriteWithLibbson(benchmark::State& state, const Sample* sample) {
  size_t bytes = 0;
  for (auto _ : state) {
    size_t len = 0;
    char* json = bson_as_relaxed_extended_json(sample->bson.get(), &len);
    bytes += len;
    benchmark::DoNotOptimize(json);
    bson_free(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Reading BSON into the mutable tree, the step a transform needs first.
void ReadIntoDocument(benchmark::State& state, const Sample* sample) {
  // The tree is destroyed at the end of each pass, so the time covers freeing it as well as
  // building it. The rate counts BSON bytes read and cannot be set against the JSON rates.
  for (auto _ : state) {
    common::Result<common::Document> tree = common::Document::FromBson(sample->bson.get());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample->bson.get()->len));
}

// The console report, then each writer's speed as a multiple of libbson's
// on the same document.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints the usual report, then remembers one rate per benchmark for the table in Finalize.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the library also reports aggregates such as mean and standard deviation;
      // of these only the median is a figure to keep.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      // A median replaces single repetitions; otherwise the last run counts.
      if (median || !medians_.count(name)) rates_[name] = it->second.value;
      if (median) medians_[name] = true;
    }
  }

  // Runs after the last benchmark and prints one row per sample. With 200e6 bytes per second for
  // libbson and 600e6 for a writer, the row shows 200.0 and then 600.0 (3.0x).
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nOutput speed in MB/s (10^6 bytes of JSON per second), and as a multiple of libbson's on the\nsame "
        "document:\n");
    for (const Sample& sample : Samples()) {
      const std::string base = std::string("libbson_relaxed_json/") + sample.name;
      // A benchmark filter or an error can leave the baseline out, and without it there is nothing
      // to divide by. Testing with count() also keeps operator[] from inserting a zero rate.
      if (!rates_.count(base)) continue;
      const double libbson = rates_[base];
      std::printf("  %-12s libbson %8.1f", sample.name, libbson / 1e6);
      for (const char* ours : {"quorvelle_from_bson", "quorvelle_from_document"}) {
        const std::string key = std::string(ours) + "/" + sample.name;
        if (rates_.count(key)) std::printf("   %s %8.1f (%.1fx)", ours, rates_[key] / 1e6, rates_[key] / libbson);
      }
      std::printf("\n");
    }
  }

 private:
  // Bytes per second by registered name, such as "libbson_relaxed_json/nested_90"; main and
  // Finalize must build these names alike.
  std::map<std::string, double> rates_;
  // Names whose rate is already a median, which a single repetition must not overwrite.
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Sample& sample : Samples()) {
    const Sample* s = &sample;
    benchmark::RegisterBenchmark((std::string("quorvelle_from_bson/") + s->name).c_str(), WriteFromBson, s);
    benchmark::RegisterBenchmark((std::string("quorvelle_from_document/") + s->name).c_str(), WriteFromDocument, s);
    benchmark::RegisterBenchmark((std::string("libbson_relaxed_json/") + s->name).c_str(), WriteWithLibbson, s);
    benchmark::RegisterBenchmark((std::string("document_from_bson/") + s->name).c_str(), ReadIntoDocument, s);
  }
  // A short warm-up, so that the first benchmark does not pay for the CPU
  // leaving its idle clock.
  {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
      out.clear();
      benchmark::DoNotOptimize(quorvelle::AppendDocumentJson(Samples()[0].bson.get(), &out));
    }
  }
  // Initialize removes the flags it knows from argv, so whatever is left is a mistake and ends the
  // program before anything is measured.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
