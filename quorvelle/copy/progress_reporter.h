// What an operator reads of a running copy: every 10 seconds one line per
// running copy, one line when a namespace completes, and a warning when the
// copy looks longer than the oplog's window (oldest to newest entry): the
// tailer, which started before the copy, would then lose its position.
//
// CopyProgress is written by the copier's thread and read by the
// reporter's; the line builders are pure.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tailer/options.h"

namespace quorvelle {

inline constexpr std::chrono::seconds kCopyReportPeriod{10};

struct CopyProgress {
  std::string ns;
  std::atomic<int64_t> copied{0};     // documents copied so far, earlier runs included
  std::atomic<int64_t> estimated{0};  // the collection's document count at the start
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int64_t copied_at_start = 0;  // what earlier runs copied
};

// "Copying db.c: 12000 / 200000 documents, 3500 docs/s, about 54 s left".
// `elapsed` is the time since this run's copy of the namespace began.
std::string CopyProgressLine(const std::string& ns, int64_t copied, int64_t estimated, int64_t copied_at_start,
                             std::chrono::milliseconds elapsed);

// "Copied db.c: 200000 documents in 57 s".
std::string CopyDoneLine(const std::string& ns, int64_t copied, std::chrono::milliseconds elapsed);

// The warning when copying `remaining` documents at `docs_per_second`
// takes longer than `window_seconds`; none otherwise, or without a rate.
std::optional<std::string> CopyWindowWarning(int64_t remaining, double docs_per_second, int64_t window_seconds);

// The seconds between the oldest and newest oplog entries; none when the
// oplog cannot be read.
std::optional<int64_t> OplogWindowSeconds(mongoc_client_t* client, const tailer::Options& oplog);

}  // namespace quorvelle
