/*
 * Checks index and type names and provides the small string helpers for wildcard matching and
 * splitting. The validators run their tests in a fixed order and return at the first failure, so a
 * name that breaks several rules reports just one; std::nullopt means the name passed. The
 * functions share no state and can be called in any order.
 */
#include "testbed/elasticsearch/names.h"

namespace testbed::elasticsearch {

MaybeError ValidateIndexName(const std::string& name) {
  if (name.empty()) return InvalidIndexName(name, "must not be empty");
  for (char c : name) {
    if (c == '\\' || c == '/' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|' || c == ' ' ||
        c == ',') {
      return InvalidIndexName(name, "must not contain the following characters [ , \", *, \\, <, |, ,, >, /, ?]");
    }
  }
  if (name.find('#') != std::string::npos) return InvalidIndexName(name, "must not contain '#'");
  if (name[0] == '_' || name[0] == '-' || name[0] == '+') {
    return InvalidIndexName(name, "must not start with '_', '-', or '+'");
  }
  // Length is counted in bytes, not characters: 255 passes, 256 fails.
  if (name.size() > 255) {
    return InvalidIndexName(name, "index name is too long, (" + std::to_string(name.size()) + " > 255)");
  }
  if (name == "." || name == "..") return InvalidIndexName(name, "must not be '.' or '..'");
  // Only ASCII capitals are refused; bytes of multibyte characters pass. Coming last, this lets
  // "_A" report its prefix rather than its case.
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return InvalidIndexName(name, "must be lowercase");
  }
  return std::nullopt;
}

MaybeError ValidateTypeName(const std::string& name) {
  if (name.empty()) return MakeError(400, "invalid_type_name_exception", "mapping type name is empty");
  if (name.size() > 255) {
    return MakeError(400, "invalid_type_name_exception",
                     "mapping type name [" + name + "] is too long; limit is length 255 but was [" +
                         std::to_string(name.size()) + "]");
  }
  if (name[0] == '_') {
    return MakeError(400, "invalid_type_name_exception", "mapping type name [" + name + "] can't start with '_'");
  }
  if (name.find('#') != std::string::npos) {
    return MakeError(400, "invalid_type_name_exception",
                     "mapping type name [" + name + "] should not include '#' in it");
  }
  if (name.find(',') != std::string::npos) {
    return MakeError(400, "invalid_type_name_exception",
                     "mapping type name [" + name + "] should not include ',' in it");
  }
  // Unlike the tests above, a leading dot yields an illegal argument error, not
  // invalid_type_name_exception.
  if (name[0] == '.') return IllegalArgument("mapping type name [" + name + "] must not start with a '.'");
  return std::nullopt;
}

// Greedy match that backtracks only to the latest '*'. For "a*bc" on "abbc", the star first takes
// nothing, 'c' fails against the second 'b', then the star takes one 'b' and the rest matches.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison so that a '*' in the text cannot consume the pattern's
    // star as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool HasWildcard(std::string_view expression) { return expression.find('*') != std::string_view::npos; }

// Drops empty pieces: "a,,b" split on ',' gives "a" and "b", and empty text gives an empty vector.
std::vector<std::string> SplitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Keeps empty parts, unlike SplitNonEmpty: "a..b" gives "a", "" and "b", and an empty name gives
// one empty part.
std::vector<std::string> SplitDots(std::string_view name) {
  std::vector<std::string> parts;
  for (;;) {
    size_t dot = name.find('.');
    parts.emplace_back(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace testbed::elasticsearch
