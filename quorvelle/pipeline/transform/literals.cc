/*
 * Finds integer literals with a small one-pass tokenizer instead of a parser. Each step consumes
 * one token or one run of blanks or comment, and remembers whether a following '/' would begin a
 * regular expression, which is all the context it carries. Numbers are collected as doubles, the
 * form the interpreter gives its values, then sorted and stripped of repeats.
 */
#include "quorvelle/pipeline/transform/literals.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quorvelle {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierPart(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' || c == '\\' ||
         u >= 0x80;
}
int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above every base in use, so the digit loop stops at any other character.
  return 99;
}

// Words after which a '/' starts a regular expression rather than a division.
bool StartsExpression(std::string_view word) {
  static constexpr std::string_view kWords[] = {"return", "typeof", "instanceof", "in", "of",   "new",  "delete",
                                                "void",   "throw",  "case",       "do", "else", "yield"};
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::vector<double> Run() {
    while (i_ < s_.size()) Step();
    // std::unique drops only neighbouring repeats, so the sort must come first.
    std::sort(found_.begin(), found_.end());
    found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
    return std::move(found_);
  }

 private:
  // Lets callers look ahead past the end of the text without a bounds check.
  char At(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  void Step() {
    char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i_;
    } else if (c == '/' && At(i_ + 1) == '/') {
      while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
    } else if (c == '/' && At(i_ + 1) == '*') {
      size_t end = s_.find("*/", i_ + 2);
      i_ = end == std::string_view::npos ? s_.size() : end + 2;
    } else if (c == '/' && regex_allowed_) {
      SkipRegex();
      regex_allowed_ = false;
    } else if (c == '"' || c == '\'' || c == '`') {
      SkipString(c);
      regex_allowed_ = false;
    } else if (IsDigit(c) || (c == '.' && IsDigit(At(i_ + 1)))) {
      Number();
      regex_allowed_ = false;
    } else if (IsIdentifierPart(c)) {
      size_t start = i_;
      while (i_ < s_.size() && IsIdentifierPart(s_[i_])) ++i_;
      // An ordinary name is an operand, so in "a / 2" the slash divides and 2 is found, while in
      // "return /2/" the slash opens an expression and 2 is skipped.
      regex_allowed_ = StartsExpression(s_.substr(start, i_ - start));
    } else if ((c == '+' || c == '-') && At(i_ + 1) == c) {
      i_ += 2;  // a++ / b divides
      regex_allowed_ = false;
    } else {
      ++i_;
      // A closing bracket or parenthesis ends an operand, so a slash after it divides; after other
      // punctuation, '}' included, it opens a regular expression.
      regex_allowed_ = !(c == ')' || c == ']');
    }
  }

  void SkipString(char quote) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != quote) {
      // Steps over the escaped character too, so \" does not end the string. i_ may pass the end
      // here, which is why the loops test with < and not with !=.
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
    ++i_;
  }

  void SkipRegex() {
    ++i_;
    // Inside a class a slash is plain text: /[/]1/ ends at its last slash, not at the one in
    // brackets.
    bool in_class = false;
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') {
      char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == '[') in_class = true;
      if (c == ']') in_class = false;
      if (c == '/' && !in_class) break;
    }
    while (i_ < s_.size() && IsIdentifierPart(s_[i_])) ++i_;  // flags
  }

  // Digits of `base` from i_, as an exact double where it can be.
  double Digits(int base) {
    // For "1F" in base 16 this goes 1, then 1 * 16 + 15 = 31. Beyond 2^53 the result may be
    // rounded.
    double value = 0;
    while (i_ < s_.size() && DigitValue(s_[i_]) < base) value = value * base + DigitValue(s_[i_++]);
    return value;
  }

  void Number() {
    char c = s_[i_], next = At(i_ + 1);
    if (c == '0' && (next == 'x' || next == 'X' || next == 'o' || next == 'O' || next == 'b' || next == 'B')) {
      int base = (next == 'x' || next == 'X') ? 16 : (next == 'o' || next == 'O') ? 8 : 2;
      i_ += 2;
      found_.push_back(Digits(base));
      // In "0b12" the digit loop stops at 2; without this skip, that 2 would be found as a literal
      // of its own.
      SkipIdentifierTail();
      return;
    }
    size_t start = i_;
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    bool integer = true;
    if (At(i_) == '.') {
      integer = false;
      ++i_;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (At(i_) == 'e' || At(i_) == 'E') {
      integer = false;
      ++i_;
      if (At(i_) == '+' || At(i_) == '-') ++i_;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    std::string text(s_.substr(start, i_ - start));
    SkipIdentifierTail();
    if (!integer) return;
    // A leading zero means octal only while all digits are below 8: "010" gives 8, but "089" is
    // decimal 89. A lone "0" takes the decimal way.
    bool legacy_octal = text.size() > 1 && text[0] == '0' && text.find_first_of("89") == std::string::npos;
    found_.push_back(legacy_octal ? OctalValue(text) : std::strtod(text.c_str(), nullptr));
  }

  static double OctalValue(const std::string& digits) {
    double value = 0;
    for (char d : digits) value = value * 8 + (d - '0');
    return value;
  }

  // "3in" and the like are syntax errors; the tail is not a new token.
  void SkipIdentifierTail() {
    while (i_ < s_.size() && IsIdentifierPart(s_[i_])) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool regex_allowed_ = true;
  std::vector<double> found_;
};

}  // namespace

std::vector<double> ScanIntegerLiterals(std::string_view source) { return Scanner(source).Run(); }

}  // namespace quorvelle
