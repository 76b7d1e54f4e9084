// Names the calling thread, so that operators and profilers (top -H, perf,
// gdb) can tell the daemon's threads apart.
//
// Contract: Linux keeps at most 15 bytes of a name; a longer one is cut
// there. Naming never fails the caller: a name the kernel refuses is left
// unset.
#pragma once

#include <pthread.h>

#include <cstring>
#include <string>

namespace common {

inline void SetThreadName(const std::string& name) {
  char cut[16] = {};
  std::memcpy(cut, name.data(), name.size() < 15 ? name.size() : 15);
  (void)pthread_setname_np(pthread_self(), cut);
}

}  // namespace common
