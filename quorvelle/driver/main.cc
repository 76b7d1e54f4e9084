#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "quorvelle/driver/driver.h"

int main(int argc, char** argv) {
  // Loading libmongoc maps its statistics counters from a shared-memory file
  // named after the process, which only mongoc_cleanup removes. The daemon
  // ends with _exit on every path (or is killed), so each run would leave
  // one in /dev/shm, and a later process given the same pid would start by
  // warning about it. The mapping outlives its name, so the counters lose
  // nothing when the name goes now.
  shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
  return quorvelle::RunQuorvelle(argc, argv);
}
