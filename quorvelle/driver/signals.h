// Delivery of the interrupt and terminate signals as channel values.
//
// BlockTerminationSignals() must run on the main thread before any other
// thread starts, so that every thread inherits the mask and the signals are
// only ever taken by the watcher that StartSignalWatcher() starts. Each
// signal is offered to `sigs` without waiting: while a signal is still
// waiting there, further ones are dropped, so a second signal during the
// shutdown does nothing.
#pragma once

#include "common/channel.h"

namespace quorvelle {

void BlockTerminationSignals();
void StartSignalWatcher(common::Channel<int>& sigs);

}  // namespace quorvelle
