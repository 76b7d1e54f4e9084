/*
 * Parses command-line arguments into variables owned by the caller, following the conventions of
 * Go's flag package. Registration stores a pointer to each variable and writes its default at
 * once, so flags must be registered before Parse runs and the variables must outlive it. Parse
 * then hands the arguments to ParseOne one flag at a time, and the text is converted by
 * ParseGoBool or ParseGoInt64. An empty optional means success; a FlagExit carries exit code 2 and
 * the text to print. The usage text is built from the same registered list, with GoQuote rendering
 * string defaults and rejected values.
 */
#include "quorvelle/config/flags.h"

#include <algorithm>

#include "common/log.h"
#include "common/utf8.h"

namespace quorvelle {

void FlagSet::String(std::string name, std::string* target, std::string default_value, std::string help) {
  *target = default_value;
  // Taken before the push_back below, which moves default_value away.
  const bool zero = default_value.empty();
  flags_.push_back({std::move(name), target, std::move(default_value), zero, std::move(help)});
}

void FlagSet::Int64(std::string name, int64_t* target, int64_t default_value, std::string help) {
  *target = default_value;
  // The default is kept as text too, because Usage prints it after the target may have been
  // overwritten.
  flags_.push_back({std::move(name), target, std::to_string(default_value), default_value == 0, std::move(help)});
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string help) {
  *target = default_value;
  flags_.push_back({std::move(name), target, default_value ? "true" : "false", !default_value, std::move(help)});
}

// Linear search, so the first registration wins if a name was registered twice. The pointer refers
// into flags_ and is invalidated when a later registration makes the vector grow.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

FlagExit FlagSet::Fail(const std::string& message) const { return FlagExit{2, message + "\n" + Usage()}; }

// Stops at the first argument that is not a flag; that argument and everything after it go to
// remaining_. On failure remaining_ stays empty, but targets set by earlier flags keep their new
// values.
std::optional<FlagExit> FlagSet::Parse(const std::vector<std::string>& args) {
  remaining_.clear();
  size_t next = 0;
  while (next < args.size()) {
    bool stop = false;
    if (auto exit = ParseOne(args, &next, &stop)) return exit;
    if (stop) break;
  }
  remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return std::nullopt;
}

// Handles the flag at *next and advances past it and any separate value. Setting *stop ends the
// flags without an error.
std::optional<FlagExit> FlagSet::ParseOne(const std::vector<std::string>& args, size_t* next, bool* stop) {
  const std::string& arg = args[*next];
  // A lone "-" counts as an ordinary argument and, like any other non-flag, is not consumed, so it
  // ends up in remaining_.
  if (arg.size() < 2 || arg[0] != '-') {
    *stop = true;
    return std::nullopt;
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++*next;
      *stop = true;
      return std::nullopt;
    }
  }
  std::string name = arg.substr(dashes);
  // One or two dashes are equivalent, but a third dash, or "=" with no name before it, is
  // rejected.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
  ++*next;

  bool has_value = false;
  std::string value;
  // The name cannot be empty, so an '=' is looked for from its second byte.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    // Copied before the resize cuts it off. Only the first "=" splits: "-a=b=c" gives the name a
    // and the value "b=c", and "-a=" gives an explicit empty value.
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  const Flag* flag = Find(name);
  if (flag == nullptr) {
    // Reached only when no flag was registered under these names, so a program can define its own
    // help or h.
    if (name == "help" || name == "h") return FlagExit{2, Usage()};
    return Fail("flag provided but not defined: -" + name);
  }

  if (bool* const* target = std::get_if<bool*>(&flag->target)) {
    // A boolean never takes the next argument as its value: in "-x false", x becomes true and
    // "false" ends the flags. Turning it off needs "-x=false".
    if (!has_value) {
      **target = true;
      return std::nullopt;
    }
    const std::optional<bool> parsed = ParseGoBool(value);
    if (!parsed) return Fail("invalid boolean value " + GoQuote(value) + " for -" + name + ": parse error");
    **target = *parsed;
    return std::nullopt;
  }

  // The next argument is taken whatever it looks like, even if it starts with a dash or is "--".
  if (!has_value && *next < args.size()) {
    value = args[*next];
    ++*next;
    has_value = true;
  }
  if (!has_value) return Fail("flag needs an argument: -" + name);

  if (std::string* const* target = std::get_if<std::string*>(&flag->target)) {
    **target = value;
    return std::nullopt;
  }
  common::Result<int64_t> number = ParseGoInt64(value);
  // Checked before the assignment, so a bad number leaves the target unchanged.
  if (!number.ok()) {
    return Fail("invalid value " + GoQuote(value) + " for flag -" + name + ": " + number.status().message());
  }
  *std::get<int64_t*>(flag->target) = *number;
  return std::nullopt;
}

std::string FlagSet::Usage() const {
  // Pointers are sorted instead of the flags themselves, which keeps this method const and flags_
  // in registration order.
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* flag : sorted) {
    std::string line = "  -" + flag->name;
    const bool is_text = std::holds_alternative<std::string*>(flag->target);
    if (is_text) line += " string";
    if (std::holds_alternative<int64_t*>(flag->target)) line += " int";
    // Go keeps the help of a one-letter boolean on the flag's own line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : flag->help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Zero defaults (empty, 0, false) are left out of the help.
    if (!flag->default_is_zero) {
      line += " (default " + (is_text ? GoQuote(flag->default_text) : flag->default_text) + ")";
    }
    out += line;
    out += "\n";
  }
  return out;
}

std::optional<bool> ParseGoBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

namespace {

common::Status ParseError() { return common::Status::Error("parse error"); }
common::Status RangeError() { return common::Status::Error("value out of range"); }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only sit between digits, or between a base prefix and a
// digit. `text` has no sign.
bool UnderscoresAllowed(std::string_view text) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0') {
    const char p = LowerAscii(text[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // The prefix counts as a digit, so "0x_1f" passes while "_1" and "1__2" fail.
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const char lower = LowerAscii(c);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(text, 0, 64). Overflow is reported as soon as it
// happens, before any later bad digit, as Go does.
common::Result<uint64_t> ParseUnsigned(std::string_view text) {
  if (text.empty()) return ParseError();
  const std::string_view whole = text;
  unsigned base = 10;
  if (text[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" therefore falls to the octal
    // branch, where x is rejected as a digit.
    const char p = text.size() >= 3 ? LowerAscii(text[1]) : '\0';
    if (p == 'b') {
      base = 2, text.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, text.remove_prefix(2);
    } else if (p == 'x') {
      base = 16, text.remove_prefix(2);
    } else {
      // A leading zero means octal: "010" is 8 and "08" is a parse error. For "0" alone nothing
      // remains, the loop is skipped and the result is 0.
      base = 8, text.remove_prefix(1);
    }
  }
  const uint64_t max = UINT64_MAX;
  const uint64_t cutoff = max / base + 1;  // smallest n with n * base > max
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : text) {
    unsigned digit;
    const char lower = LowerAscii(c);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      digit = static_cast<unsigned>(lower - 'a') + 10;
    } else {
      return ParseError();
    }
    if (digit >= base) return ParseError();
    if (n >= cutoff) return RangeError();
    n *= base;
    const uint64_t sum = n + digit;
    // The cutoff guards only the multiplication; the addition can still wrap. In base 10,
    // 18446744073709551610 + 6 wraps to 0, which is less than n.
    if (sum < n) return RangeError();
    n = sum;
  }
  // Checks the untrimmed text, since an underscore right after the prefix is legal only when the
  // prefix is visible.
  if (underscores && !UnderscoresAllowed(whole)) return ParseError();
  return n;
}

}  // namespace

common::Result<int64_t> ParseGoInt64(std::string_view text) {
  if (text.empty()) return ParseError();
  bool negative = false;
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (text[0] == '-') {
    negative = true;
    // Only one sign is removed; a second one fails as a bad digit in ParseUnsigned, and a sign
    // alone fails as empty text.
    text.remove_prefix(1);
  }
  common::Result<uint64_t> parsed = ParseUnsigned(text);
  if (!parsed.ok()) return parsed.status();
  const uint64_t magnitude = *parsed;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (!negative && magnitude >= kLimit) return RangeError();
  // The negative side reaches one further: -9223372036854775808 is accepted, while
  // +9223372036854775808 is out of range.
  if (negative && magnitude > kLimit) return RangeError();
  // Two's complement negation of the magnitude, without signed overflow at
  // the most negative value.
  return negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
}

namespace {

// Characters Go's unicode.IsPrint rejects among assigned code points:
// separators other than the ASCII space, format characters, private use and
// noncharacters. C0/C1 controls are handled by the caller.
bool Printable(char32_t cp) {
  if (cp == 0xA0 || cp == 0xAD || cp == 0x61C || cp == 0x1680 || cp == 0x180E || cp == 0x3000 || cp == 0xFEFF) {
    return false;
  }
  if (cp >= 0x600 && cp <= 0x605) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  if (cp >= 0xF0000) return false;                   // private use planes
  return true;
}

}  // namespace

std::string GoQuote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const common::utf8::Decoded d = common::utf8::Decode(text);
    if (!d.valid) {
      // Invalid UTF-8 is escaped one byte at a time, so decoding resumes at the very next byte.
      // The unsigned cast keeps 0xff from being sign-extended.
      out += common::Sprintf("\\x%02x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(d.width);
    const char32_t cp = d.code_point;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
      continue;
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control && Printable(cp)) {
      common::utf8::Append(cp, &out);
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += common::Sprintf("\\x%02x", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += common::Sprintf("\\u%04x", static_cast<unsigned>(cp));
        } else {
          out += common::Sprintf("\\U%08x", static_cast<unsigned>(cp));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace quorvelle
