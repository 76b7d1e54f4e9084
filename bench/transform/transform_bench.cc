// What a transform that reads two members and sets two costs per document,
// through live views and through a copy of the whole document into the
// interpreter as JSON and back, for a document of about 1 KiB and one of
// about 64 KiB. Live views should cost the same at both sizes (within
// 1.5x) and at least 10x less than the copy at 64 KiB.
//
// The documents have the same shape at both sizes (about twenty top-level
// members; the larger one has more line items and a longer text), so the
// members the script touches sit in levels of the same width: a view's
// lookup is linear in the width of the level it searches, not in bytes.
//
// The JSON copy leaves out turning the JSON back into a document, so it is
// cheaper here than a real copy would be. MapData is the program's own call
// path around the views: the top level read from the stored bytes, the
// parts below read only when the script reaches them, and the result
// written back with the untouched parts copied as they are. It should stay
// within 1.5x from 1 KiB to 64 KiB too. The last figures show MapData on
// several threads, within one namespace and across several.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/document.h"
#include "quorvelle/pipeline/bulk/json_writer.h"
#include "quorvelle/pipeline/transform/heap.h"
#include "quorvelle/pipeline/transform/transform.h"
#include "quorvelle/pipeline/transform/vm.h"

namespace {

constexpr const char kViewScript[] =
    "module.exports = function(d) { d.seen = d.count + 1; d.label = d.title; return d; };";
constexpr const char kAssignScript[] =
    "module.exports = function(d) { d.first = d.items[0]; d.first.seen = d.count; return d; };";
constexpr const char kCopyFunction[] =
    "(function(json) { var d = JSON.parse(json); d.seen = d.count + 1; d.label = d.title;"
    " return JSON.stringify(d); })";

// About `kib` KiB of BSON: twenty top-level members, line items and a text
// that grow with the size.
common::BsonDoc MakeBson(int kib) {
  const int items = kib == 1 ? 6 : 640;
  const size_t text = kib == 1 ? 260 : 19000;
  bson_t* doc = bson_new();
  BSON_APPEND_UTF8(doc, "title", "A document of some size");
  BSON_APPEND_INT32(doc, "count", 41);
  for (int i = 0; i < 14; ++i) BSON_APPEND_INT32(doc, ("field" + std::to_string(i)).c_str(), i);
  BSON_APPEND_UTF8(doc, "body", std::string(text, 'x').c_str());
  bson_t list, item;
  BSON_APPEND_ARRAY_BEGIN(doc, "items", &list);
  for (int i = 0; i < items; ++i) {
    BSON_APPEND_DOCUMENT_BEGIN(&list, std::to_string(i).c_str(), &item);
    BSON_APPEND_UTF8(&item, "sku", ("SKU-" + std::to_string(100000 + i)).c_str());
    BSON_APPEND_INT32(&item, "qty", i % 7);
    BSON_APPEND_DOUBLE(&item, "price", 9.99 + i);
    BSON_APPEND_UTF8(&item, "note", "line item");
    bson_append_document_end(&list, &item);
  }
  bson_append_array_end(doc, &list);
  BSON_APPEND_DATE_TIME(doc, "created", 1500000000000);
  BSON_APPEND_BOOL(doc, "active", true);
  return common::BsonDoc(doc);
}

void SetSizeCounters(benchmark::State& state, const common::BsonDoc& bson) {
  state.counters["doc_bytes"] = static_cast<double>(bson.get()->len);
}

// `script` over the same document again and again, through live views.
void TransformEach(benchmark::State& state, const char* script) {
  common::BsonDoc bson = MakeBson(static_cast<int>(state.range(0)));
  auto vm = quorvelle::ScriptVm::Load(script);
  if (!vm.ok()) return state.SkipWithError(vm.status().message().c_str());
  std::optional<common::Document> doc = common::Document::FromBson(bson.get()).value();
  for (auto _ : state) {
    if (auto failure = (*vm)->Transform(&doc); !failure.ok()) return state.SkipWithError(failure.message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  SetSizeCounters(state, bson);
}

void BM_LiveViews(benchmark::State& state) { TransformEach(state, kViewScript); }
BENCHMARK(BM_LiveViews)->Arg(1)->Arg(64)->ArgName("kib");

// A script that stores a view of one line item under a second name and
// changes it through that name: what keeping a value under two names costs.
void BM_AssignedView(benchmark::State& state) { TransformEach(state, kAssignScript); }
BENCHMARK(BM_AssignedView)->Arg(1)->Arg(64)->ArgName("kib");

void BM_JsonCopy(benchmark::State& state) {
  common::BsonDoc bson = MakeBson(static_cast<int>(state.range(0)));
  std::optional<common::Document> doc = common::Document::FromBson(bson.get()).value();
  auto heap = quorvelle::ScriptHeap::Create(quorvelle::kDefaultScriptHeapLimit);
  duk_context* ctx = heap->ctx();
  duk_eval_string(ctx, kCopyFunction);  // [function]
  std::string json, back;
  for (auto _ : state) {
    json.clear();
    if (common::Status failure = quorvelle::AppendDocumentJson(*doc, &json); !failure.ok())
      return state.SkipWithError(failure.message().c_str());
    duk_dup(ctx, 0);
    duk_push_lstring(ctx, json.data(), json.size());
    if (duk_pcall(ctx, 1) != DUK_EXEC_SUCCESS) return state.SkipWithError(duk_safe_to_string(ctx, -1));
    duk_size_t len = 0;
    const char* text = duk_get_lstring(ctx, -1, &len);
    back.assign(text, len);
    duk_pop(ctx);
    benchmark::DoNotOptimize(back);
  }
  SetSizeCounters(state, bson);
}
BENCHMARK(BM_JsonCopy)->Arg(1)->Arg(64)->ArgName("kib");

void BM_MapData(benchmark::State& state) {
  common::BsonDoc bson = MakeBson(static_cast<int>(state.range(0)));
  if (auto error = quorvelle::LoadScripts({{"bench.docs", kViewScript}}); !error.ok())
    return state.SkipWithError(error.message().c_str());
  for (auto _ : state) {
    // The operation arrives holding its document; making that copy is no
    // part of the call.
    state.PauseTiming();
    tailer::Op op;
    op.Namespace = "bench.docs";
    op.Data = bson.Clone();
    state.ResumeTiming();
    if (auto failure = quorvelle::MapData(op); !failure.ok()) return state.SkipWithError(failure.message().c_str());
    benchmark::DoNotOptimize(op.Data);
    state.PauseTiming();
    op.Data.reset();
    state.ResumeTiming();
  }
  SetSizeCounters(state, bson);
  quorvelle::mapEnvs.reset();
}
BENCHMARK(BM_MapData)->Arg(1)->Arg(64)->ArgName("kib");

// MapData on several threads at once over 1 KiB documents, each thread in
// a namespace of its own or all in one. Each namespace's interpreter takes
// one call at a time, so the rate should grow with the threads across
// namespaces and stay flat within one (items_per_second: all threads').
void BM_MapDataSideBySide(benchmark::State& state) {
  const bool own_namespace = state.range(0) == 1;
  constexpr int kMaxThreads = 8;
  // Loaded before every thread's loop begins (the loops start together).
  if (state.thread_index() == 0) {
    std::vector<quorvelle::javascript> scripts;
    for (int i = 0; i < kMaxThreads; ++i) scripts.push_back({"bench.docs" + std::to_string(i), kViewScript});
    if (auto error = quorvelle::LoadScripts(scripts); !error.ok()) return state.SkipWithError(error.message().c_str());
  }
  const std::string ns = "bench.docs" + std::to_string(own_namespace ? state.thread_index() % kMaxThreads : 0);
  common::BsonDoc bson = MakeBson(1);
  for (auto _ : state) {
    tailer::Op op;
    op.Namespace = ns;
    op.Data = bson.Clone();
    if (auto failure = quorvelle::MapData(op); !failure.ok()) return state.SkipWithError(failure.message().c_str());
    benchmark::DoNotOptimize(op.Data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapDataSideBySide)->ArgName("own_namespace")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
