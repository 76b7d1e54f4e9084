// An Elasticsearch answer as a fuzz input: a first line
// "<status> <content type> [<items>]", then the body. Seeds and minimized
// findings stay readable that way.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

struct Answer {
  int status = 200;
  std::string content_type;
  int items = 3;  // bulk actions the answer is matched against
  std::string body;
};

inline Answer ReadAnswer(std::string_view text) {
  Answer answer;
  size_t eol = text.find('\n');
  std::string head(text.substr(0, eol));
  answer.body = eol == std::string_view::npos ? "" : std::string(text.substr(eol + 1));
  // Bounded so that every status stays a three-digit code or 0 (no answer).
  answer.status = std::atoi(head.c_str()) % 1000;
  if (answer.status < 0) answer.status = -answer.status;
  size_t space = head.find(' ');
  if (space != std::string::npos) {
    std::string rest = head.substr(space + 1);
    size_t next = rest.find(' ');
    answer.content_type = rest.substr(0, next);
    if (next != std::string::npos) answer.items = 1 + std::abs(std::atoi(rest.c_str() + next + 1) % 8);
  }
  return answer;
}

}  // namespace fuzz
