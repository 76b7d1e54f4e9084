#include "common/gzip.h"

#include <zlib.h>

namespace common {
namespace {

// One zlib call takes at most 4 GiB.
constexpr size_t kMaxInput = UINT32_MAX;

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

// Owns a z_stream from a successful init to its end (inflateEnd or
// deflateEnd).
template <int (*End)(z_streamp)>
class ZStream {
 public:
  ZStream() = default;
  ~ZStream() {
    if (started_) End(&z_);
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  // Takes the result of the init call made on get().
  bool Started(int rc) {
    started_ = rc == Z_OK;
    return started_;
  }
  z_stream* get() { return &z_; }

 private:
  z_stream z_ = {};
  bool started_ = false;
};

Status Failed(InflateFailure kind, std::string why, InflateFailure* failure) {
  if (failure) *failure = kind;
  return Status::Error(std::move(why));
}

}  // namespace

bool HasGzipSignature(std::string_view data) {
  return data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0x1f && static_cast<uint8_t>(data[1]) == 0x8b;
}

Result<std::string> GzipCompress(std::string_view data) {
  if (data.size() > kMaxInput) return Status::Error("gzip input larger than 4 GiB");
  // 15 + 16: the largest window, wrapped as a gzip member.
  ZStream<deflateEnd> stream;
  z_stream* z = stream.get();
  if (!stream.Started(deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY)))
    return Status::Error("zlib initialisation failed");
  std::string out(deflateBound(z, static_cast<uLong>(data.size())), '\0');
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  if (deflate(z, Z_FINISH) != Z_STREAM_END) return Status::Error(z->msg ? z->msg : "gzip compression failed");
  out.resize(z->total_out);
  return out;
}

Result<std::string> Inflate(std::string_view data, const InflateRules& rules, InflateFailure* failure) {
  const bool gzip_only = rules.format == InflateRules::Format::kGzip;
  if (data.size() > kMaxInput) return Failed(InflateFailure::kTooLarge, "gzip data larger than 4 GiB", failure);
  if (gzip_only && GzipHeaderLength(data) == 0) return Failed(InflateFailure::kHeader, "invalid gzip header", failure);

  // 15: the largest window; + 16 reads gzip only, + 32 gzip or zlib.
  ZStream<inflateEnd> stream;
  z_stream* z = stream.get();
  if (!stream.Started(inflateInit2(z, gzip_only ? 15 + 16 : 15 + 32)))
    return Failed(InflateFailure::kSetup, "zlib initialisation failed", failure);
  constexpr size_t kChunk = 16384;
  std::string out;
  size_t produced = 0;
  size_t offset = 0;
  while (true) {
    const std::string_view rest = data.substr(offset);
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    z->avail_in = static_cast<uInt>(rest.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      // Inflated straight into the result, a chunk of room at a time.
      out.resize(produced + kChunk);
      z->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      z->avail_out = static_cast<uInt>(kChunk);
      rc = inflate(z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        const char* fallback = gzip_only ? "corrupt gzip data" : "inflate failed";
        return Failed(InflateFailure::kCorrupt, z->msg ? z->msg : fallback, failure);
      }
      produced += kChunk - z->avail_out;
      if (produced > rules.max_size)
        return Failed(InflateFailure::kTooLarge,
                      "inflated data is larger than " + std::to_string(rules.max_size) + " bytes", failure);
      // No progress, or all input used with room to spare: the stream
      // goes on past the end of the data.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && z->avail_in == 0 && z->avail_out != 0))
        return Failed(InflateFailure::kTruncated, "unexpected EOF", failure);
    }
    offset = data.size() - z->avail_in;
    if (offset == data.size() || !gzip_only || !rules.concatenated_members) break;
    // Another member follows; it must start with a readable header.
    if (GzipHeaderLength(data.substr(offset)) == 0)
      return Failed(InflateFailure::kCorrupt, "invalid gzip header of a following member", failure);
    inflateReset(z);
  }
  out.resize(produced);
  return out;
}

}  // namespace common
