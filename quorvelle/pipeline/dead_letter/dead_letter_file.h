// The dead-letter file (option dead-letter-file): every action refused for
// good, one JSON line each, so that an operator can look at them and send
// them again.
//
// Contract:
//  - Open creates the file when it is missing (mode 0600: the lines hold
//    documents) and otherwise appends to what it holds; every write goes
//    through O_APPEND, so other writers of the same file never lose a line
//    to this one. A path that cannot be opened is an error naming it.
//  - One line per record, ending in a line feed, written with one write(2)
//    under a lock: Append is safe from every thread at once (the event
//    loop's handlers and the bulk indexer's senders both refuse actions),
//    and lines never interleave.
//  - The line is one JSON object, strings escaped like every JSON the
//    program writes (json_writer.h), members in this order:
//      "ts"        when the line was written: UTC, RFC 3339 with
//                  milliseconds, e.g. "2026-12-21T08:15:07.123Z" (UTC, so
//                  lines sort as text and never shift with the local zone)
//      "position"  the operation's oplog position, "<seconds>:<ordinal>"
//      "namespace", "id" (the Elasticsearch id; "" when empty),
//      "action"    "index" or "delete"
//      "error"     why it was refused
//      "body"      the document: its JSON object, as a bulk request carries
//                  it; a base64 string of its BSON bytes when it has no JSON
//                  form (then "body_encoding":"base64" follows); null for a
//                  delete.
//    A body whose text (JSON or base64) is longer than the cap is cut: "body"
//    becomes a string holding the first `body_cap` bytes of that text (never
//    splitting a UTF-8 sequence), followed by "body_encoding" ("json" or
//    "base64"), "body_size" (the full text's length in bytes) and "note"
//    ("body cut to its first N of M bytes"). The document itself can be read
//    again from MongoDB by namespace and id.
//  - Written lines reach the disk by fsync once per `sync_period` (when
//    anything was written since the last), and by Sync, which shutdown
//    calls. A line that cannot be written (disk full, I/O error) goes to the
//    error log whole instead, with the reason, so nothing is lost; a line
//    cut by a failed write is ended before the next one is written.
//  - The destructor stops the timer, syncs and closes the file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/status.h"
#include "quorvelle/pipeline/bulk/refused_action.h"
#include "quorvelle/pipeline/dead_letter/unique_fd.h"

namespace quorvelle {

class DeadLetterFile {
 public:
  static constexpr size_t kDefaultBodyCap = 64 * 1024;
  static constexpr std::chrono::milliseconds kDefaultSyncPeriod{1000};

  struct Settings {
    size_t body_cap = kDefaultBodyCap;
    std::chrono::milliseconds sync_period = kDefaultSyncPeriod;
  };

  // The error reads "Unable to open dead-letter-file <path>: <reason>".
  static common::Result<std::unique_ptr<DeadLetterFile>> Open(const std::string& path, Settings settings);
  static common::Result<std::unique_ptr<DeadLetterFile>> Open(const std::string& path) {
    return Open(path, Settings());
  }
  ~DeadLetterFile();
  DeadLetterFile(const DeadLetterFile&) = delete;
  DeadLetterFile& operator=(const DeadLetterFile&) = delete;

  void Append(const RefusedAction& refused);
  // fsync now, when anything was written since the last one.
  void Sync();

  const std::string& path() const { return path_; }

  // The line Append writes for `refused` at `now`, line feed included.
  static std::string Line(const RefusedAction& refused, std::chrono::system_clock::time_point now, size_t body_cap);

 private:
  DeadLetterFile(std::string path, UniqueFd fd, Settings settings);
  void RunSyncer();

  const std::string path_;
  const Settings settings_;
  UniqueFd fd_;

  std::mutex write_mu_;
  bool line_cut_ = false;  // a failed write left part of a line; write_mu_ held
  std::atomic<bool> unsynced_{false};

  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  bool stop_ = false;
  std::thread syncer_;
};

}  // namespace quorvelle
