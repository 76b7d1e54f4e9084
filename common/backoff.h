// Back-off for work that is retried until it succeeds (a tailing cursor, a
// document fetch, a bulk request), and how its failures are told: the first
// failure of an outage is reported in full by its owner, each later one as
// one short line, so a long outage neither floods the error log nor goes
// quiet.
//
// Contract:
//  - Failed() counts a failed attempt and answers the wait before the next
//    one: `first`, doubling after each failure up to `max` (a `max` below
//    `first` counts as `first`; a `first` of 0 or less as 1 ms).
//  - FirstOfOutage() is true right after the first failure counted since
//    construction or the last Succeeded(): that failure is the one to report
//    in full.
//  - Progressed(): some of the work went through, so the next wait is the
//    shortest again; the outage and its attempt count go on.
//  - Succeeded(): everything went through; the next failure opens a new
//    outage.
//  - AgainLine(what, error) is the short line for a later failure:
//    "<what> failed again (attempt N), next attempt in W ms: <error>", with
//    the error on one line and cut to ShortText's length; N and W are those
//    of the last Failed().
//  - A plain value used by one thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace common {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max);

  std::chrono::milliseconds Failed();
  bool FirstOfOutage() const { return attempt_ == 1; }
  void Progressed() { wait_ = first_; }
  void Succeeded();

  int attempt() const { return attempt_; }
  std::string AgainLine(std::string_view what, std::string_view error) const;

 private:
  std::chrono::milliseconds first_, max_, wait_, last_wait_{0};
  int attempt_ = 0;
};

// At most 160 bytes of `text` (never splitting a UTF-8 sequence, "..."
// added when cut), line breaks turned into spaces: an error that fits a
// short line.
std::string ShortText(std::string_view text);

}  // namespace common
