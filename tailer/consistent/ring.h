// The ketama ring that assigns keys to workers.
//
// Contract:
//  - Built only from the worker list, so every process built from the same
//    list assigns every key to the same worker.
//  - Each worker name w gets the points of MD5("w-0") ... MD5("w-39"): the
//    unsigned 32-bit little-endian numbers of bytes 0-3, 4-7 and 8-11 of each
//    digest, 120 points in all. A point two workers share belongs to the one
//    later in the list.
//  - A key's place is bytes 0-3 of its MD5 digest, little-endian; its worker
//    owns the first point strictly greater, or the smallest point when none
//    is greater.
//  - Read-only after construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tailer::consistent {

class Ring {
 public:
  explicit Ring(const std::vector<std::string>& workers);

  // The worker owning `key`; none for an empty ring.
  std::optional<std::string_view> Get(std::string_view key) const;

  size_t point_count() const { return points_.size(); }

 private:
  struct Point {
    uint32_t position;
    size_t worker;  // index into workers_
  };
  std::vector<std::string> workers_;
  std::vector<Point> points_;  // sorted by position, one owner per position
};

// Bytes 0-3 of MD5(text) as an unsigned little-endian number.
uint32_t KeyPosition(std::string_view text);

}  // namespace tailer::consistent
