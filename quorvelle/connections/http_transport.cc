/*
 * Holds the PEM text of the trusted roots for the whole process, with a counter that tells when it
 * was replaced. ConfigHttpTransport loads a file and installs it through SetHttpTrustedRoots; a
 * failed read leaves the previous roots in place.
 */
#include "quorvelle/connections/http_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace quorvelle {
namespace {

// The process-wide state of the transport, set at start-up.
std::mutex roots_mu;
std::shared_ptr<const std::string> trusted_roots;
std::atomic<uint64_t> roots_version{0};

}  // namespace

common::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Status::Error("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's reason is saved first.
      int e = errno;
      close(fd);
      return common::Status::Error("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

common::Status ConfigHttpTransport(const std::string& pem_file) {
  if (pem_file.empty()) return common::Status();
  common::Result<std::string> pem = ReadWholeFile(pem_file);
  if (!pem.ok()) return pem.status();
  SetHttpTrustedRoots(std::make_shared<const std::string>(std::move(pem).value()));
  return common::Status();
}

std::shared_ptr<const std::string> HttpTrustedRoots() {
  std::lock_guard<std::mutex> lock(roots_mu);
  // The returned shared_ptr keeps the text alive for its holder even if the roots are replaced
  // meanwhile.
  return trusted_roots;
}

void SetHttpTrustedRoots(std::shared_ptr<const std::string> pem) {
  std::lock_guard<std::mutex> lock(roots_mu);
  trusted_roots = std::move(pem);
  // Raised after the new text is stored, so whoever sees the new number and then calls
  // HttpTrustedRoots cannot get the older roots.
  roots_version.fetch_add(1, std::memory_order_release);
}

uint64_t HttpTrustedRootsVersion() { return roots_version.load(std::memory_order_acquire); }

}  // namespace quorvelle
