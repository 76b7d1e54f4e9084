/*
 * Runs collection copies on background threads: one coordinator fills a queue of records, and
 * workers take one record at a time and pass it to CopyCollection. The queue, the running copies
 * and the finished counts are guarded by mu_, and a single condition variable announces new
 * records, copiers that have left and a stop. A namespace moves from queue_ to running_ when a
 * worker takes it, and to finished_ only if its copy ends as done. Start may follow Stop, because
 * the work still owed is worked out again from the scope and the saved records.
 */
#include "quorvelle/copy/copy_manager.h"

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "common/thread_name.h"
#include "quorvelle/copy/ack_counter.h"
#include "quorvelle/copy/collection_copier.h"
#include "tailer/oplog.h"

namespace quorvelle {

// store_ reads the resume name from settings_, as the parameter has been moved from by then;
// settings_ must therefore stay declared before store_.
CopyManager::CopyManager(CopyManagerSettings settings)
    : settings_(std::move(settings)), store_(settings_.resume_name) {}

// Joins the threads before the members they use go; a std::thread destroyed while still joinable
// would terminate the process.
CopyManager::~CopyManager() { Stop(); }

// True when the whole wait passed, false as soon as the manager is stopping. Other notifications
// on cv_ wake it too, but the predicate sends it back to wait out the rest.
bool CopyManager::Sleep(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, wait, [this] { return stopping_.load(); });
  return !stopping_.load();
}

void CopyManager::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || !settings_.mongo) return;
  started_ = true;
  stopping_ = false;
  queue_.clear();
  threads_.emplace_back([this] {
    common::SetThreadName("copy-coord");
    Coordinate();
  });
  // A setting of zero or less still gives one worker.
  for (int i = 0; i < std::max(1, settings_.workers); ++i)
    threads_.emplace_back([this, i] {
      common::SetThreadName("copy-" + std::to_string(i));
      Work();
    });
}

void CopyManager::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return;
    // Set under mu_, so a thread that has just found its wait condition false cannot miss the
    // notification below.
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  // Joined without mu_, which the threads themselves take on their way out. started_ stays true
  // until then, so a Start in between does nothing.
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  started_ = false;
  queue_.clear();
  running_.clear();
}

bool CopyManager::EndCopies(const std::function<bool(const std::string& ns)>& selects) {
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Running>> ended;
  for (auto& [ns, running] : running_) {
    if (!selects(ns)) continue;
    running->cancelled = true;
    ended.push_back(running);
  }
  // A copier leaves running_ once its last batch is settled and its record
  // saved as done; one that stops instead may leave actions in flight.
  cv_.wait(lock, [&] {
    if (stopping_) return true;
    for (const auto& running : ended) {
      // The pointer is compared as well as the name: a later copy of the same namespace has a
      // Running of its own and must not hold up this wait.
      auto found = running_.find(running->progress.ns);
      if (found != running_.end() && found->second == running) return false;
    }
    return true;
  });
  return !stopping_;
}

// Saves first and queues second, so a manager that is not started loses nothing: the next Start
// finds the unfinished record in the store. A failed save queues nothing.
common::Status CopyManager::CopyAfresh(mongoc_client_t* client, const std::string& ns) {
  CopyRecord record;
  record.ns = ns;
  if (common::Status saved = store_.Save(client, record); !saved.ok()) return saved;
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) {
    // An entry still queued may carry an old T0 and last _id; the blank record takes its place.
    std::erase_if(queue_, [&](const CopyRecord& queued) { return queued.ns == ns; });
    queue_.push_back(std::move(record));
    cv_.notify_all();
  }
  return common::Status();
}

void CopyManager::Coordinate() {
  common::PooledClient client(*settings_.mongo);
  if (!client) return;
  tailer::Options oplog = settings_.oplog;
  (void)tailer::FillEmptyOptions(client.get(), oplog);
  auto report = [this](const std::string& what, const common::Status& s) {
    settings_.report(what + ": " + s.message() + "; retrying");
  };
  // What to copy: the scope's namespaces and the unfinished records.
  std::vector<std::string> namespaces;
  std::vector<CopyRecord> records;
  std::chrono::milliseconds wait = settings_.retry_first_wait;
  while (!stopping_) {
    common::Status failed;
    // With no scope at all the listing is skipped, and only unfinished records are queued.
    if (settings_.scope.all || !settings_.scope.namespaces.empty()) {
      common::Result<std::vector<std::string>> found = FindCopyNamespaces(client.get(), settings_.scope);
      if (found.ok())
        namespaces = std::move(found).value();
      else
        failed = found.status();
    }
    if (failed.ok()) {
      common::Result<std::vector<CopyRecord>> loaded = store_.LoadAll(client.get());
      if (loaded.ok())
        records = std::move(loaded).value();
      else
        failed = loaded.status();
    }
    if (failed.ok()) break;
    report("Unable to find what to copy", failed);
    if (!Sleep(wait)) return;
    // With the default settings the waits are 1, 2, 4, 8 and 16 s, then 30 s each time, as 32 is
    // cut to the maximum.
    wait = std::min(wait * 2, settings_.retry_max_wait);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, CopyRecord> by_ns;
    for (CopyRecord& r : records) by_ns.emplace(r.ns, std::move(r));
    for (const std::string& ns : namespaces) {
      // An unfinished record is left for the loop further down, which queues it with its saved
      // position; a done one is queued only when copying again.
      auto found = by_ns.find(ns);
      if (found == by_ns.end()) {
        CopyRecord fresh;
        fresh.ns = ns;
        queue_.push_back(std::move(fresh));
      } else if (found->second.done && settings_.again) {
        CopyRecord fresh;
        fresh.ns = ns;
        queue_.push_back(std::move(fresh));
        by_ns.erase(found);
      }
    }
    // A record CopyAfresh queued meanwhile is there already.
    for (auto& [ns, r] : by_ns) {
      const bool queued = std::any_of(queue_.begin(), queue_.end(), [&](const CopyRecord& q) { return q.ns == ns; });
      if (!r.done && !queued) queue_.push_back(std::move(r));
    }
    if (!queue_.empty()) {
      window_seconds_ = OplogWindowSeconds(client.get(), oplog);
      common::infoLog.Printf("Copying %zu namespaces, %d at a time", queue_.size(), std::max(1, settings_.workers));
    }
  }
  cv_.notify_all();
  // The progress lines need no MongoDB, so the client is not held for the rest of the run.
  client = common::PooledClient();
  while (Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kCopyReportPeriod))) Report();
}

void CopyManager::Report() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t remaining = 0;
  double rate = 0;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [ns, running] : running_) {
    const CopyProgress& p = running->progress;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - p.started);
    common::infoLog.Print(CopyProgressLine(ns, p.copied, p.estimated, p.copied_at_start, elapsed));
    // An estimate can fall below the true count, so a negative remainder counts as zero.
    remaining += std::max<int64_t>(0, p.estimated - p.copied);
    // Documents of earlier runs are left out of the rate: 12000 copied, 5000 of them before this
    // run, in 2000 ms gives 3500 a second.
    if (elapsed.count() > 0)
      rate += static_cast<double>(p.copied - p.copied_at_start) * 1000.0 / static_cast<double>(elapsed.count());
  }
  if (warned_ || !window_seconds_ || running_.empty()) return;
  // The comparison is made once per manager, at the first report with a known window and a running
  // copy, whether or not it yields a warning.
  warned_ = true;
  if (std::optional<std::string> warning = CopyWindowWarning(remaining, rate, *window_seconds_))
    common::errorLog.Print(*warning);
}

void CopyManager::Work() {
  std::optional<common::PooledClient> client;
  // Declared before the indexers so as to outlive them, since their callbacks hold pointers to
  // these counters.
  AckCounter acks[2];
  std::optional<BulkIndexer> indexers[2];
  CopierContext context;
  context.configuration = settings_.configuration;
  context.elastic = settings_.elastic;
  context.dead_letter = settings_.dead_letter;
  context.admits = settings_.scope.admits;
  context.documents = settings_.documents;
  context.store = &store_;
  context.retry.first_wait = settings_.retry_first_wait;
  context.retry.max_wait = settings_.retry_max_wait;
  context.retry.sleep = [this](std::chrono::milliseconds wait) { return Sleep(wait); };
  context.stopping = [this] { return stopping_.load(); };
  context.report = settings_.report;
  context.newest_position = settings_.newest_position;
  while (true) {
    CopyRecord record;
    std::shared_ptr<Running> running;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
      // Leaves the loop rather than the method, so that the indexers are stopped below.
      if (stopping_) break;
      record = std::move(queue_.front());
      queue_.pop_front();
      running = std::make_shared<Running>();
      running->progress.ns = record.ns;
      // Done under the same lock as the removal from the queue, so EndCopies sees the namespace
      // either queued or running.
      running_[record.ns] = running;
      finished_.erase(record.ns);
    }
    // The client and the indexer are taken at the first copy: a daemon
    // with nothing to copy holds neither.
    if (!client) {
      client.emplace(*settings_.mongo);
      for (int lane = 0; lane < 2; ++lane) {
        // A fresh copy of the settings for each lane: 8 senders become 4 a lane, or 2 when neither
        // limit is set, while a single sender still gives each lane one.
        BulkIndexerSettings s = settings_.indexer;
        // The two lanes share the connections one indexer would have.
        s.senders = std::max(1, s.senders / 2);
        // Limits left unset take the copy's own: Elasticsearch spends less
        // per document on fewer, larger requests. A batch then makes a few
        // bodies only, so a few senders keep a lane busy, and each more
        // would only hold another large body in memory.
        if (s.max_docs <= 0 && s.max_bytes <= 0) s.senders = std::min(s.senders, kCopyLargeBodySenders);
        // The defaults are filled in only after the test above, which must see the limits as
        // configured.
        if (s.max_docs <= 0) s.max_docs = kCopyBulkDocuments;
        if (s.max_bytes <= 0) s.max_bytes = kCopyBulkBytes;
        AckCounter* counter = &acks[lane];
        // The copier counts each run of actions it queues itself.
        s.action_queued = nullptr;
        // Only the number of timestamps matters here, one for each settled action.
        s.batch_done = [counter](const std::vector<tailer::MongoTimestamp>& timestamps, bool) {
          counter->Settled(static_cast<int64_t>(timestamps.size()));
        };
        indexers[lane].emplace(std::move(s));
        indexers[lane]->Start();
        context.lanes[lane] = CopierContext::Lane{&*indexers[lane], counter};
      }
      context.client = client->get();
      context.oplog = settings_.oplog;
      if (context.client) (void)tailer::FillEmptyOptions(context.client, context.oplog);
    }
    if (!context.client) break;
    const CopyEnd end =
        CopyCollection(context, record, running->progress, [&running] { return running->cancelled.load(); });
    if (end == CopyEnd::kDone) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 running->progress.started);
      common::infoLog.Print(CopyDoneLine(record.ns, record.copied, elapsed));
    } else if (end == CopyEnd::kCancelled) {
      common::infoLog.Printf("Copy of %s ended: the collection was dropped or renamed", record.ns.c_str());
    }
    {
      // Both maps change under one lock, so Progress never finds a finished copy in neither.
      std::lock_guard<std::mutex> lock(mu_);
      running_.erase(record.ns);
      if (end == CopyEnd::kDone)
        finished_[record.ns] = {record.ns, running->progress.copied.load(), running->progress.estimated.load(), true};
    }
    // Wakes EndCopies, which waits for the entry to leave running_; idle workers share cv_, so
    // notifying a single thread might miss it.
    cv_.notify_all();
  }
  for (auto& indexer : indexers)
    if (indexer) indexer->Stop();
}

std::vector<metrics::CopyCounts> CopyManager::Progress() {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, metrics::CopyCounts> all = finished_;
  // A running copy replaces a finished count of the same namespace, so each appears once, in name
  // order.
  for (const auto& [ns, running] : running_)
    all[ns] = {ns, running->progress.copied.load(), running->progress.estimated.load(), false};
  std::vector<metrics::CopyCounts> out;
  for (auto& [ns, counts] : all) out.push_back(std::move(counts));
  return out;
}

}  // namespace quorvelle
