// What the daemon takes operations from and steers: one tailer, or several
// merged into one stream (a sharded cluster's, one tailer per shard).
//
// Contract: as tailer::Tailer's (tailer.h) for each call; a merged source
// applies the controls to every tailer it holds.
#pragma once

#include "common/channel.h"
#include "common/status.h"
#include "tailer/op.h"

namespace tailer {

class Source {
 public:
  virtual ~Source() = default;
  virtual common::Channel<Op>& Ops() = 0;
  virtual common::Channel<common::Status>& Errors() = 0;
  virtual void PauseTail() = 0;
  virtual void ResumeTail() = 0;
  virtual void SeekTail(MongoTimestamp ts) = 0;
  virtual bool TailingEnded() const = 0;
  virtual bool FetchRetrying() const = 0;
};

}  // namespace tailer
