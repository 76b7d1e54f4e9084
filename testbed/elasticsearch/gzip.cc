#include "testbed/elasticsearch/gzip.h"

#include <zlib.h>

namespace testbed_es {
namespace {

// Owns a z_stream between init and end.
class InflateStream {
 public:
  InflateStream() { ok_ = inflateInit2(&z_, 15 + 32) == Z_OK; }
  ~InflateStream() {
    if (ok_) inflateEnd(&z_);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  bool ok() const { return ok_; }
  z_stream* get() { return &z_; }

 private:
  z_stream z_ = {};
  bool ok_;
};

}  // namespace

bool Inflate(std::string_view compressed, size_t max_size, std::string* out, std::string* error) {
  out->clear();
  InflateStream stream;
  if (!stream.ok()) {
    *error = "cannot start inflate";
    return false;
  }
  z_stream* z = stream.get();
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z->avail_in = static_cast<uInt>(compressed.size());
  char buffer[65536];
  int rc;
  do {
    z->next_out = reinterpret_cast<Bytef*>(buffer);
    z->avail_out = sizeof buffer;
    rc = inflate(z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      *error = std::string("corrupt compressed body: ") + (z->msg ? z->msg : "inflate failed");
      return false;
    }
    out->append(buffer, sizeof buffer - z->avail_out);
    if (out->size() > max_size) {
      *error = "decompressed body is larger than " + std::to_string(max_size) + " bytes";
      return false;
    }
    if (rc == Z_OK && z->avail_in == 0 && z->avail_out != 0) {
      *error = "corrupt compressed body: truncated stream";
      return false;
    }
  } while (rc != Z_STREAM_END);
  return true;
}

std::string Gzip(std::string_view data) {
  z_stream z = {};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&z, data.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace testbed_es
