/*
 * Parses and writes JSON without letting nlohmann exceptions out, and holds the text checks that
 * go with it. Parsing first measures the nesting, then builds the value with exceptions off, and
 * only for bad input parses a second time through a SAX handler to obtain a message. Writing
 * replaces invalid UTF-8 instead of failing. The functions share no state, and the parse functions
 * leave the output value alone when they fail.
 */
#include "testbed/elasticsearch/json_util.h"

namespace testbed::elasticsearch {
namespace {

// Receives only the parse error; the value itself comes from the DOM parse.
class ErrorCapture : public nlohmann::json_sax<Json> {
 public:
  // Stays empty until parse_error is called; DescribeParseError takes an empty message as "no
  // details".
  std::string message;
  // Returning true from these callbacks tells the parser to go on, so it reaches the error
  // wherever it is.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Called by the parser at the first syntax error. The exception text is cut down to start at
  // "parse error", which drops the bracketed exception name, and the quoted token is limited to 40
  // bytes so that a long string does not flood the message.
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 3: ..."
    size_t colon = what.find("parse error");
    if (colon != std::string::npos) what = what.substr(colon);
    message = "Unexpected character in JSON near [" + last_token.substr(0, 40) + "] at position " +
              std::to_string(position) + ": " + what;
    // Returning false ends the parse.
    return false;
  }
};

// Meant for text that has already failed to parse; it runs the parser again just for the error.
// Empty or blank text gets its own message, as there is no token to quote.
std::string DescribeParseError(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return "Unexpected end-of-input: expected a JSON value";
  }
  ErrorCapture capture;
  // The last two arguments demand that the whole text is one value and that comments are errors,
  // which matches the defaults used by J::parse in ParseAny.
  Json::sax_parse(text, &capture, nlohmann::json::input_format_t::json, true, false);
  if (capture.message.empty()) return "Unexpected character in JSON";
  return capture.message;
}

// The deepest nesting of arrays and objects, counted outside strings.
size_t NestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // {"a":[1]} reaches 2, while brackets inside a string, as in "[[", count nothing.
      if (++depth > deepest) deepest = depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Shared body of both ParseJson overloads. *out is assigned only on success, and `error` may be
// null.
template <class J>
bool ParseAny(std::string_view text, J* out, std::string* error) {
  // Values this deep would only overflow the stack of recursive walkers.
  constexpr size_t kMaxDepth = 1000;
  // Measured on the raw text, before any value exists, so the limit also protects code that later
  // walks the parsed value recursively.
  if (NestingDepth(text) > kMaxDepth) {
    if (error) *error = "JSON is nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  // With exceptions off, bad input comes back as a discarded value, which the next line tests.
  J parsed = J::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    if (error) *error = DescribeParseError(text);
    return false;
  }
  *out = std::move(parsed);
  return true;
}

}  // namespace

bool ParseJson(std::string_view text, Json* out, std::string* error) { return ParseAny(text, out, error); }
bool ParseJson(std::string_view text, OrderedJson* out, std::string* error) { return ParseAny(text, out, error); }

std::string Dump(const Json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string Dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// Indents by two blanks and ends with a newline, unlike the compact form.
std::string DumpPretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Decodes each sequence to its code point, because correct lead and continuation bits alone do not
// make it valid. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is 0xE9.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0, n = text.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte in lead position, or a byte from F8 up.
      return false;
    }
    // Must come before the loop below, which reads the bytes that follow the lead byte.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Turns down overlong forms (C0 80 decodes to 0, which needs one byte), values above 10FFFF
    // and the surrogate range.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Takes one of three routes: plain ASCII is copied whole, invalid UTF-8 goes through Dump to be
// repaired, and the rest is escaped byte by byte.
void AppendQuoted(std::string_view text, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  bool plain = true;
  for (unsigned char c : text) {
    // A byte of 0x80 or more needs no escape, but it does need the UTF-8 check below.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out->push_back('"');
    out->append(text);
    out->push_back('"');
    return;
  }
  if (!IsValidUtf8(text)) {
    out->append(Dump(Json(std::string(text))));
    return;
  }
  out->push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(text, &out);
  return out;
}

bool ParseInt64(std::string_view text, int64_t* out) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // Nineteen digits are at most 9999999999999999999, which fits in uint64_t, so the loop cannot
  // overflow. Leading zeros count towards the nineteen.
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic below lets
  // -9223372036854775808 through without signed overflow.
  if (value > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
  *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

// Booleans have a token name for each value, while signed and unsigned integers share one.
std::string TokenName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "START_OBJECT";
    case Json::value_t::array: return "START_ARRAY";
    case Json::value_t::string: return "VALUE_STRING";
    case Json::value_t::boolean: return value.get<bool>() ? "VALUE_TRUE" : "VALUE_FALSE";
    case Json::value_t::number_float: return "VALUE_NUMBER_FLOAT";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "VALUE_NUMBER_INT";
    case Json::value_t::null: return "VALUE_NULL";
    default: return "null";
  }
}

}  // namespace testbed::elasticsearch
