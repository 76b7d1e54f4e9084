/*
 * Doubles the wait between retries up to a ceiling and words repeated failures as one line.
 * AgainLine quotes the count and wait that the latest Failed() stored, so it is called after it.
 */
#include "common/backoff.h"

#include <algorithm>

#include "common/log.h"
#include "common/utf8.h"

namespace common {

// The initialisers build on each other: first_ must be declared before max_ and wait_.
Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
    : first_(std::max(first, std::chrono::milliseconds(1))), max_(std::max(max, first_)), wait_(first_) {}

std::chrono::milliseconds Backoff::Failed() {
  ++attempt_;
  last_wait_ = wait_;
  // With first 100 and max 250, successive calls answer 100, 200, 250, 250.
  wait_ = std::min(wait_ * 2, max_);
  return last_wait_;
}

void Backoff::Succeeded() {
  attempt_ = 0;
  wait_ = first_;
}

std::string Backoff::AgainLine(std::string_view what, std::string_view error) const {
  return Sprintf("%.*s failed again (attempt %d), next attempt in %lld ms: %s", static_cast<int>(what.size()),
                 what.data(), attempt_, static_cast<long long>(last_wait_.count()), ShortText(error).c_str());
}

std::string ShortText(std::string_view text) {
  constexpr size_t kLimit = 160;
  std::string out(utf8::CutAt(text, kLimit));
  const bool cut = out.size() < text.size();
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  if (cut) out += "...";
  return out;
}

}  // namespace common
