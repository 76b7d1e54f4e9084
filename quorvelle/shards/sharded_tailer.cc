/*
 * Merges the operations of several shard tailers into one stream ordered by timestamp. Start and
 * Update open a tailer per shard and put it in shards_; the merge thread moves what arrives from
 * the tailer's channel into pending (Gather), picks the oldest operation no other shard can
 * undercut (ReleaseOne), filters repeated drops and sends the rest to out_op_. mu_ guards the
 * shard list and the positions, while dialling, reading and sending run outside it. Positions
 * turns a settled position of the merged stream back into a start for each shard.
 */
#include "quorvelle/shards/sharded_tailer.h"

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "common/thread_name.h"
#include "tailer/oplog.h"

namespace quorvelle {

namespace {

// Operations received from one shard and not yet handed on, at most.
constexpr size_t kPendingMost = 4096;
// Bounds the operations released under one hold of mu_, so that Update, Positions and the controls
// get their turn between bursts. Progress marks do not count towards it, as they never enter the
// batch.
constexpr size_t kReleaseMost = 512;
// How long a wait (for a shard, or for room downstream) lasts before the
// merge looks at stopping and at shards added meanwhile.
constexpr std::chrono::milliseconds kStopCheck{100};
// A marker, not a position: Open compares `start` with it to choose where the start comes from,
// and Positions compares `joined` with it.
constexpr tailer::MongoTimestamp kFromStartUp = std::numeric_limits<tailer::MongoTimestamp>::min();

}  // namespace

// The channel sizes are read from settings_, not from the parameter, which has been moved from by
// then. This relies on settings_ being declared before the channels.
ShardedTailer::ShardedTailer(ShardedSettings settings, common::ClientPool& router)
    : settings_(std::move(settings)),
      router_(router),
      out_op_(static_cast<size_t>(std::max(settings_.options.ChannelSize, tailer::kDefaultChannelSize))),
      out_err_(static_cast<size_t>(std::max(settings_.options.ChannelSize, tailer::kDefaultChannelSize))) {
  // Set whatever the caller chose: without marks, a shard with no matching operations would show
  // no progress and ReleaseOne would hold back all the others.
  settings_.options.MarkProgress = true;
}

// The merge thread uses shards_ and the channels, so it has to end before any member is destroyed.
// It is not joinable when Start was not called or failed on a shard.
ShardedTailer::~ShardedTailer() {
  stopping_.store(true);
  if (merge_thread_.joinable()) merge_thread_.join();
}

// Fills *shard without adding it to shards_; the caller does that once this has succeeded. The
// callback below keeps the raw pointer, so the Shard must stay at one address, which the
// unique_ptr in shards_ ensures.
common::Status ShardedTailer::Open(const ShardInfo& info, tailer::MongoTimestamp start, Shard* shard) {
  MongoDialSettings dial;
  dial.url = ShardUrl(settings_.router_url, info);
  dial.pem_file = settings_.pem_file;
  dial.clients_held = tailer::Tailer::kClientsHeld + 1;  // and ReadEachShard's
  common::Result<std::unique_ptr<MongoSession>> session = DialMongo(dial);
  if (!session.ok())
    return common::Status::Error("Unable to dial shard " + info.id + " (" + info.set + "/" + info.hosts +
                                 "): " + session.status().message());
  shard->info = info;
  shard->session = std::move(session).value();
  tailer::Options options = settings_.options;
  const bool from_start_up = start == kFromStartUp;
  if (from_start_up) {
    shard->joined = kFromStartUp;
    // The start is read before mu_ is taken, so a slow shard does not stop the merge. Until this
    // has run, the shard's progress is 0 and holds the other shards' operations back; raising it
    // to ts tells ReleaseOne that nothing older will come from here.
    options.After = [this, shard](mongoc_client_t* client, const tailer::Options& o) {
      const tailer::MongoTimestamp ts = settings_.start(shard->info.id, client, o);
      std::lock_guard<std::mutex> lock(mu_);
      shard->start = ts;
      shard->progress = std::max(shard->progress, ts);
      return ts;
    };
  } else {
    // `joined` stays empty on this path, so Positions keeps answering this start until MergeLoop
    // finds the shard caught up.
    shard->start = start;
    options.After = [start](mongoc_client_t*, const tailer::Options&) { return start; };
  }
  shard->tail = std::make_unique<tailer::Tailer>();
  // Paused before it starts, so that a shard added during a pause begins in the same state as the
  // others.
  if (paused_) shard->tail->PauseTail();
  shard->tail->Start(*shard->session, std::move(options), &router_);
  return common::Status();
}

// Asks one shard after another, those being removed included. The first failure discards the
// answers already collected, so a caller gets a complete map or an error.
common::Result<std::map<std::string, tailer::MongoTimestamp>> ShardedTailer::ReadEachShard(const ShardRead& read) {
  std::vector<std::pair<std::string, std::shared_ptr<MongoSession>>> sessions;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& shard : shards_) sessions.emplace_back(shard->info.id, shard->session);
  }
  std::map<std::string, tailer::MongoTimestamp> answers;
  for (auto& [id, session] : sessions) {
    common::PooledClient client(*session);
    if (!client) return common::Status::Error("shard " + id + ": its session is closed");
    common::Result<tailer::MongoTimestamp> answer = read(client.get());
    if (!answer.ok()) return common::Status::Error("shard " + id + ": " + answer.status().message());
    answers[id] = *answer;
  }
  return answers;
}

common::Status ShardedTailer::Start(const std::vector<ShardInfo>& shards) {
  for (const ShardInfo& info : shards) {
    auto shard = std::make_unique<Shard>();
    if (common::Status s = Open(info, kFromStartUp, shard.get()); !s.ok()) return s;
    std::lock_guard<std::mutex> lock(mu_);
    shards_.push_back(std::move(shard));
  }
  // Started only when every shard is in the list: with one missing, ReleaseOne could hand on an
  // operation newer than one that shard has yet to deliver.
  merge_thread_ = std::thread([this] {
    common::SetThreadName("shard-merge");
    MergeLoop();
  });
  return common::Status();
}

std::vector<std::string> ShardedTailer::Update(const std::vector<ShardInfo>& shards, std::vector<std::string>* errors) {
  std::vector<std::string> changes;
  std::vector<ShardInfo> added;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& shard : shards_) {
      const bool listed =
          std::any_of(shards.begin(), shards.end(), [&](const ShardInfo& s) { return s.id == shard->info.id; });
      if (!listed && !shard->removing) {
        // Only marked here. MergeLoop takes the shard out once its last operations have gone
        // through the merge.
        shard->removing = true;
        changes.push_back("Shard " + shard->info.id + " was removed: following it until it has caught up");
      }
    }
    for (const ShardInfo& info : shards) {
      // A shard being removed does not count as known, so one that is listed again under the same
      // id gets a new tailer while the old one finishes.
      const bool known = std::any_of(shards_.begin(), shards_.end(),
                                     [&](const auto& s) { return s->info.id == info.id && !s->removing; });
      if (!known) added.push_back(info);
    }
  }
  // Opened without mu_, because dialling may take long and the merge needs the lock in every
  // round.
  for (const ShardInfo& info : added) {
    auto shard = std::make_unique<Shard>();
    // Everything the new shard holds was written after it joined the
    // cluster: its whole oplog is read.
    if (common::Status s = Open(info, 0, shard.get()); !s.ok()) {
      errors->push_back(s.message());
      continue;
    }
    changes.push_back("Following shard " + info.id + " (" + info.set + "/" + info.hosts + "), added to the cluster");
    std::lock_guard<std::mutex> lock(mu_);
    shards_.push_back(std::move(shard));
  }
  return changes;
}

std::map<std::string, tailer::MongoTimestamp> ShardedTailer::Positions(tailer::MongoTimestamp settled) {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, tailer::MongoTimestamp> out;
  for (auto& shard : shards_) {
    if (shard->removing) continue;
    // Late operations of an added shard go out after the merge has already reached `joined`, so
    // settling exactly that position does not prove them settled. With start 0 and joined 500,
    // settled 500 answers 0 and settled 501 answers 501. A shard from start-up with start 700
    // answers 700 while settled is 600.
    const bool caught_up = shard->joined && (*shard->joined == kFromStartUp || settled > *shard->joined);
    out[shard->info.id] = caught_up ? std::max(shard->start, settled) : shard->start;
  }
  return out;
}

void ShardedTailer::PauseTail() {
  // Remembered for Open, which applies it to shards added later. Both run on the daemon's thread,
  // so no lock is needed.
  paused_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& shard : shards_) shard->tail->PauseTail();
}

void ShardedTailer::ResumeTail() {
  paused_ = false;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& shard : shards_) shard->tail->ResumeTail();
}

void ShardedTailer::SeekTail(tailer::MongoTimestamp ts) {
  std::map<std::string, tailer::MongoTimestamp> saved;
  if (settings_.seek_positions) saved = settings_.seek_positions();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& shard : shards_) {
    auto found = saved.find(shard->info.id);
    // A shard without a saved position falls back to the value given.
    const tailer::MongoTimestamp position = found != saved.end() ? found->second : ts;
    shard->tail->SeekTail(position);
    // What was received before the seek belongs to the old position and would otherwise mix with
    // what is read from the new one.
    shard->pending.clear();
    shard->start = position;
    // Assigned rather than raised, as a seek may go backwards: a progress left at 900 after a seek
    // to 400 would let other shards' operations pass those about to be read again.
    shard->progress = position;
  }
  // Reset for the same reason; a higher value left here would keep shards from counting as caught
  // up until they had read that far again.
  released_ = 0;
}

bool ShardedTailer::TailingEnded() const {
  std::lock_guard<std::mutex> lock(mu_);
  // One ended tailer is enough, since a shard that delivers nothing more sooner or later blocks
  // the merge.
  return std::any_of(shards_.begin(), shards_.end(), [](const auto& s) { return s->tail->TailingEnded(); });
}

bool ShardedTailer::FetchRetrying() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(shards_.begin(), shards_.end(), [](const auto& s) { return s->tail->FetchRetrying(); });
}

// Records each drop as it passes. When two shards report the drop of database "shop", the first
// insert succeeds and answers false, the second finds the name and answers true.
bool ShardedTailer::RepeatedDrop(const tailer::Op& op) {
  const std::vector<std::string> parts = op.ParseNamespace();
  const std::string db = parts.empty() ? "" : parts[0];
  if (auto [name, is] = op.IsDropDatabase(); is) {
    (void)name;
    return !dropped_databases_.insert(db).second;
  }
  if (auto [coll, is] = op.IsDropCollection(); is) {
    // A database drop covers its collections, so their own drops, arriving later from another
    // shard, count as repeated.
    if (dropped_databases_.count(db)) return true;
    return !dropped_collections_.insert(db + "." + coll).second;
  }
  // Any other operation ends the marks for its namespace and its database: after an insert into
  // shop.cart, the next drop of shop.cart or of shop is handed on again.
  dropped_collections_.erase(op.Namespace);
  dropped_databases_.erase(db);
  return false;
}

bool ShardedTailer::Gather(std::vector<common::Status>* errors) {
  bool moved = false;
  for (auto& shard : shards_) {
    // A shard far ahead of the others waits in its own channel, its tailer
    // held there, so memory stays bounded while another shard lags.
    if (shard->pending.size() < kPendingMost) {
      gathered_.clear();
      // Asks only for the room left: with 4000 pending, at most 96 are taken.
      if (shard->tail->Ops().TryReceiveMany(gathered_, kPendingMost - shard->pending.size()) > 0) {
        moved = true;
        for (tailer::Op& op : gathered_) {
          shard->progress = std::max(shard->progress, op.Timestamp);
          shard->pending.push_back(std::move(op));
        }
      }
    }
    // Errors are taken even from a shard at its bound, and alone they do not make the round count
    // as moved.
    while (std::optional<common::Status> error = shard->tail->Errors().TryReceive())
      errors->push_back(common::Status::Error("shard " + shard->info.id + ": " + error->message()));
  }
  return moved;
}

bool ShardedTailer::ReleaseOne(std::vector<tailer::Op>* batch) {
  // The shard whose next operation is oldest; it may go once no other
  // shard can still deliver an older one.
  Shard* oldest = nullptr;
  for (auto& shard : shards_) {
    if (shard->pending.empty()) continue;
    // On equal timestamps the shard earlier in the list goes first.
    if (!oldest || shard->pending.front().Timestamp < oldest->pending.front().Timestamp) oldest = shard.get();
  }
  if (!oldest) return false;
  const tailer::MongoTimestamp ts = oldest->pending.front().Timestamp;
  // A shard with something pending cannot undercut ts, as its front was compared above. An empty
  // one must have progressed to ts: with ts 50 and progress 40 the operation waits until that
  // shard shows 50 or more.
  const bool others_past = std::all_of(shards_.begin(), shards_.end(), [&](const auto& s) {
    return s.get() == oldest || !s->pending.empty() || s->progress >= ts;
  });
  if (!others_past) return false;
  tailer::Op op = std::move(oldest->pending.front());
  oldest->pending.pop_front();
  // Two shards may write at one cluster time when neither saw the other's
  // write: the position is reached only with the last of them, as with the
  // operations of one entry.
  if (!op.Operation.empty())
    for (auto& other : shards_)
      if (other.get() != oldest && !other->pending.empty() && other->pending.front().Timestamp == ts &&
          !other->pending.front().Operation.empty())
        op.MoreInEntry = true;
  // Late operations of an added shard must not pull the merge position back: at 900, one stamped
  // 300 leaves it at 900.
  released_ = std::max(released_, ts);
  // A progress mark has moved the position and ends here, so true does not mean that the batch
  // grew.
  if (!op.Operation.empty()) batch->push_back(std::move(op));
  return true;
}

void ShardedTailer::MergeLoop() {
  std::vector<tailer::Op> batch;
  std::vector<common::Status> errors;
  std::vector<std::unique_ptr<Shard>> gone;
  std::vector<Shard*> watched;
  while (!stopping_.load()) {
    bool moved = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      moved = Gather(&errors);
      while (batch.size() < kReleaseMost && ReleaseOne(&batch)) moved = true;
      for (auto it = shards_.begin(); it != shards_.end();) {
        Shard& shard = **it;
        // An empty queue alone proves nothing, since a new tailer may not have delivered yet. With
        // released_ at 900, a shard at 850 is still behind and one at 900 has caught up.
        const bool caught_up = shard.pending.empty() && shard.progress >= released_;
        if (!shard.joined && caught_up) shard.joined = released_;
        if (shard.removing && caught_up) {
          gone.push_back(std::move(*it));
          it = shards_.erase(it);
          continue;
        }
        ++it;
      }
      watched.clear();
      // A shard at its bound is not waited on: its channel stays ready
      // until the lagging shard lets the merge move.
      if (!moved)
        for (auto& shard : shards_)
          if (shard->pending.size() < kPendingMost) watched.push_back(shard.get());
    }
    // Sent after mu_ is released, so that a full channel cannot block the threads that need the
    // lock.
    for (common::Status& error : errors) out_err_.Send(std::move(error));
    errors.clear();
    // Handed on in bursts, so the daemon's loop is woken once per burst
    // rather than once per operation.
    std::erase_if(batch, [this](const tailer::Op& op) { return RepeatedDrop(op); });
    // Each turn goes on from the first operation not yet sent. On stopping, the rest of the batch
    // is left unsent.
    for (auto next = batch.begin(); next != batch.end();) {
      next = out_op_.SendSomeUntil(next, batch.end(), std::chrono::steady_clock::now() + kStopCheck);
      if (stopping_.load()) return;
    }
    batch.clear();
    gone.clear();  // each tailer's tasks end here, outside the lock
    if (moved) continue;
    // Nothing could move: wait for any shard to deliver instead of polling.
    // A shard added meanwhile is watched from the next round, within
    // kStopCheck. Only this thread removes shards, so `watched` stays valid.
    common::Select select;
    for (Shard* shard : watched) {
      // The callback takes the lock itself, so mu_ is free while the merge sleeps. It takes a
      // single operation; Gather collects the rest in the next round.
      select.OnReceive(shard->tail->Ops(), [this, shard](tailer::Op op) {
        std::lock_guard<std::mutex> lock(mu_);
        shard->progress = std::max(shard->progress, op.Timestamp);
        shard->pending.push_back(std::move(op));
      });
      select.OnReceive(shard->tail->Errors(), [this, shard](common::Status error) {
        out_err_.Send(common::Status::Error("shard " + shard->info.id + ": " + error.message()));
      });
    }
    select.OnDeadline(std::chrono::steady_clock::now() + kStopCheck, [] {});
    select.Wait();
  }
}

common::Result<tailer::MongoTimestamp> OldestOfShardsNewest(ShardedTailer& shards, const tailer::Options& oplog) {
  common::Result<std::map<std::string, tailer::MongoTimestamp>> each =
      shards.ReadEachShard([&oplog](mongoc_client_t* client) -> common::Result<tailer::MongoTimestamp> {
        // A fresh copy for each shard, because filling changes it and one shard's values must not
        // carry over to the next.
        tailer::Options names = oplog;
        if (common::Status filled = tailer::FillEmptyOptions(client, names); !filled.ok()) return filled;
        const tailer::MongoTimestamp newest = tailer::LastOpTimestamp(client, names);
        // 0 would win the minimum below and pass for a real position, so it becomes an error.
        if (newest == 0) return common::Status::Error("cannot read the oplog's newest position");
        return newest;
      });
  if (!each.ok()) return each.status();
  if (each->empty()) return common::Status::Error("no shard is followed yet");
  // Safe to dereference only after the check for an empty map. Newest entries at 120, 95 and 110
  // answer 95.
  tailer::MongoTimestamp oldest = each->begin()->second;
  for (const auto& [id, newest] : *each) oldest = std::min(oldest, newest);
  return oldest;
}

}  // namespace quorvelle
