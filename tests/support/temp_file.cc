/*
 * Writes the content to a freshly named file and sets path_ only as the last step, so the
 * destructor unlinks a file just when construction succeeded.
 */
#include "tests/support/temp_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

TempFile::TempFile(const std::string& dir, const std::string& stem, const std::string& suffix,
                   const std::string& content) {
  std::string name = dir + stem + "XXXXXX" + suffix;
  // mkstemps replaces the six X in place, so name holds the real path afterwards; the suffix
  // length tells it where they end.
  const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    error_ = "cannot create " + name + ": " + strerror(errno);
    return;
  }
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "cannot write " + name + ": " + strerror(errno);
      close(fd);
      unlink(name.c_str());
      return;
    }
    // A short write is normal: the loop goes on from the first unwritten byte.
    done += static_cast<size_t>(n);
  }
  close(fd);
  path_ = name;
}

TempFile::~TempFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace testsupport
