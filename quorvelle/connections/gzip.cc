#include "quorvelle/connections/gzip.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>

namespace quorvelle {
namespace {

// Length of the gzip member header at the start of `data` (RFC 1952 2.3),
// or 0 when it cannot be read: wrong signature or method, reserved flag bits,
// a header cut short, or a header checksum that does not match.
size_t GzipHeaderLength(std::string_view data) {
  constexpr uint8_t kHeaderCrc = 2, kExtra = 4, kName = 8, kComment = 16, kReserved = 0xe0;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  if (data.size() < 10 || byte(0) != 0x1f || byte(1) != 0x8b || byte(2) != Z_DEFLATED) return 0;
  uint8_t flags = byte(3);
  if (flags & kReserved) return 0;
  size_t pos = 10;
  if (flags & kExtra) {
    if (data.size() < pos + 2) return 0;
    size_t extra = byte(pos) | (static_cast<size_t>(byte(pos + 1)) << 8);
    pos += 2 + extra;
    if (pos > data.size()) return 0;
  }
  for (uint8_t zero_terminated : {kName, kComment}) {
    if (!(flags & zero_terminated)) continue;
    size_t end = data.find('\0', pos);
    if (end == std::string_view::npos) return 0;
    pos = end + 1;
  }
  if (flags & kHeaderCrc) {
    if (data.size() < pos + 2) return 0;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(pos));
    uint16_t stored = static_cast<uint16_t>(byte(pos) | (byte(pos + 1) << 8));
    if (static_cast<uint16_t>(crc & 0xffff) != stored) return 0;
    pos += 2;
  }
  return pos;
}

}  // namespace

bool HasGzipSignature(std::string_view data) {
  return data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0x1f && static_cast<uint8_t>(data[1]) == 0x8b;
}

std::optional<std::string> GzipCompress(std::string_view data) {
  if (data.size() > UINT32_MAX) return std::nullopt;  // one zlib call takes at most 4 GiB
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // 15 + 16: the largest window, wrapped as a gzip member.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

GunzipResult GzipDecompress(std::string_view data) {
  GunzipResult result;
  if (data.size() > UINT32_MAX) {
    result.outcome = GunzipResult::Outcome::kBadData;
    result.error = "gzip data larger than 4 GiB";
    return result;
  }
  if (GzipHeaderLength(data) == 0) {
    result.outcome = GunzipResult::Outcome::kBadHeader;
    result.error = "invalid gzip header";
    return result;
  }
  auto fail = [&](std::string why) {
    result.outcome = GunzipResult::Outcome::kBadData;
    result.data.clear();
    result.error = std::move(why);
    return result;
  };

  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("zlib initialisation failed");
  std::string out;
  char buf[16384];
  size_t offset = 0;
  while (true) {
    std::string_view rest = data.substr(offset);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    z.avail_in = static_cast<uInt>(rest.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
      if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) {
        inflateEnd(&z);
        return fail("unexpected EOF");
      }
    }
    if (rc != Z_STREAM_END) {
      std::string why = z.msg ? z.msg : "corrupt gzip data";
      inflateEnd(&z);
      return fail(why);
    }
    offset = data.size() - z.avail_in;
    if (offset == data.size()) break;
    // Another member follows; it must start with a readable header.
    if (GzipHeaderLength(data.substr(offset)) == 0) {
      inflateEnd(&z);
      return fail("invalid gzip header of a following member");
    }
    inflateReset(&z);
  }
  inflateEnd(&z);
  result.data = std::move(out);
  return result;
}

}  // namespace quorvelle
