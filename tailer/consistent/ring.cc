/*
 * Places workers and keys on one circle of 32-bit positions, all taken from MD5 digests. The
 * constructor collects the workers' points in a map, which sorts them and keeps one owner for
 * each, then flattens it into the vector that Get searches by bisection.
 */
#include "tailer/consistent/ring.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>

namespace tailer::consistent {
namespace {

constexpr int kDigestsPerWorker = 40;

using Digest = std::array<unsigned char, 16>;

Digest Md5(std::string_view text) {
  Digest digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_md5(), nullptr);
  return digest;
}

uint32_t LittleEndian32(const Digest& digest, size_t offset) {
  return static_cast<uint32_t>(digest[offset]) | static_cast<uint32_t>(digest[offset + 1]) << 8 |
         static_cast<uint32_t>(digest[offset + 2]) << 16 | static_cast<uint32_t>(digest[offset + 3]) << 24;
}

}  // namespace

uint32_t KeyPosition(std::string_view text) { return LittleEndian32(Md5(text), 0); }

Ring::Ring(const std::vector<std::string>& workers) : workers_(workers) {
  // Assigning in list order lets a later worker take over a shared point.
  std::map<uint32_t, size_t> owners;
  for (size_t w = 0; w < workers_.size(); ++w) {
    for (int j = 0; j < kDigestsPerWorker; ++j) {
      Digest digest = Md5(workers_[w] + "-" + std::to_string(j));
      // Bytes 12-15 stay unused. Changing these offsets or the hashed text would move keys between
      // workers.
      for (size_t offset : {0u, 4u, 8u}) owners[LittleEndian32(digest, offset)] = w;
    }
  }
  points_.reserve(owners.size());
  for (const auto& [position, worker] : owners) points_.push_back(Point{position, worker});
}

std::optional<std::string_view> Ring::Get(std::string_view key) const {
  if (points_.empty()) return std::nullopt;
  const uint32_t position = KeyPosition(key);
  // A key exactly on a point belongs to the next one: with points 10 and 20, position 10 gives 20,
  // and position 20 wraps round to 10.
  auto it = std::upper_bound(points_.begin(), points_.end(), position,
                             [](uint32_t p, const Point& point) { return p < point.position; });
  if (it == points_.end()) it = points_.begin();
  return std::string_view(workers_[it->worker]);
}

}  // namespace tailer::consistent
