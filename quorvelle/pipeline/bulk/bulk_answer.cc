#include "quorvelle/pipeline/bulk/bulk_answer.h"

#include <bson/bson.h>

#include <limits>
#include <utility>

#include "common/bson.h"

namespace quorvelle {
namespace {

// One element of "items" as either reader finds it; AddItem turns it into
// the result, so both readers judge what they found the same way.
struct ItemReading {
  bool readable = false;  // {"<action>": {...}}
  bool has_error = false;
  std::optional<int64_t> status;  // the result's first "status", when a number
  std::string error_text;
};

void AddItem(ItemReading item, BulkItemErrors* out) {
  int64_t status = 0;
  std::string reason;
  if (!item.readable) {
    status = -1;
    reason = "an item of the answer that cannot be read";
  } else if (item.has_error) {
    status = item.status.value_or(-1);
    reason = std::move(item.error_text);
    if (status > 0) reason = "status " + std::to_string(status) + (reason.empty() ? "" : ", " + reason);
  }
  if (item.has_error || !item.readable) ++out->with_error;
  out->statuses.push_back(status);
  out->reasons.push_back(std::move(reason));
}

// "<type>: <reason>" and what caused it, from the parts an error object gave.
std::string JoinErrorText(const std::string& type, const std::string& reason, const std::string& cause) {
  std::string text = type.empty() || reason.empty() ? type + reason : type + ": " + reason;
  if (!cause.empty()) text += " (caused by " + cause + ")";
  return text;
}

// ---- the full parse ----

std::string ErrorText(const bson_iter_t& error) {
  if (BSON_ITER_HOLDS_UTF8(&error)) return bson_iter_utf8(&error, nullptr);
  bson_iter_t member;
  if (!BSON_ITER_HOLDS_DOCUMENT(&error) || !bson_iter_recurse(&error, &member)) return "";
  std::string type, reason, cause;
  while (bson_iter_next(&member)) {
    const std::string_view key = bson_iter_key(&member);
    if (key == "type" && BSON_ITER_HOLDS_UTF8(&member)) type = bson_iter_utf8(&member, nullptr);
    if (key == "reason" && BSON_ITER_HOLDS_UTF8(&member)) reason = bson_iter_utf8(&member, nullptr);
    if (key == "caused_by") cause = ErrorText(member);
  }
  return JoinErrorText(type, reason, cause);
}

ItemReading ParsedItem(const bson_iter_t& item) {
  ItemReading reading;
  bson_iter_t action, result;
  if (!BSON_ITER_HOLDS_DOCUMENT(&item) || !bson_iter_recurse(&item, &action) || !bson_iter_next(&action) ||
      !BSON_ITER_HOLDS_DOCUMENT(&action) || !bson_iter_recurse(&action, &result))
    return reading;
  reading.readable = true;
  bson_iter_t member;
  if (!bson_iter_find_descendant(&result, "error", &member)) return reading;
  reading.has_error = true;
  bson_iter_t status_it;
  if (bson_iter_recurse(&action, &status_it) && bson_iter_find(&status_it, "status") &&
      BSON_ITER_HOLDS_NUMBER(&status_it))
    reading.status = bson_iter_as_int64(&status_it);
  reading.error_text = ErrorText(member);
  return reading;
}

// ---- the scan ----

// Reads JSON text the way libbson's parser would, and stops, unsure, at
// anything where the two might differ or the text is not plain JSON.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // The whole answer; false when unsure.
  bool Answer(std::optional<BulkItemErrors>* out) {
    bool seen_errors = false, seen_items = false, errors_not_true = false;
    BulkItemErrors found;
    const bool read = Object([&](std::string_view key) {
      if (key == "errors" && !seen_errors) {
        seen_errors = true;
        Space();
        // Anything but a true "errors" says no errors, whatever follows
        // (a parser that fails on the rest says nothing either).
        errors_not_true = !Literal("true");
        return !errors_not_true;
      }
      if (key == "items" && !seen_items) {
        seen_items = true;
        if (Peek('[')) return Array([&] { return Item(&found); });
      }
      return Skip();
    });
    if (errors_not_true || (read && !seen_errors && (Space(), at_ == s_.size()))) {
      *out = std::nullopt;
      return true;
    }
    if (!read || (Space(), at_ != s_.size())) return false;
    *out = std::move(found);
    return true;
  }

  // Whether the answer opens with a false "errors" as its first members say
  // it ({"errors":false or {"took":N,"errors":false, as Elasticsearch writes
  // every answer): the first "errors" member is the one that counts, so
  // nothing more of the answer need be read.
  bool OpensWithoutErrors() {
    std::string_view key;
    if (!Take('{') || !Key(&key)) return false;
    if (key == "took") {
      int64_t took;
      if (!Integer(&took) || !Take(',') || !Key(&key)) return false;
    }
    Space();
    return key == "errors" && Literal("false") && (Take(',') || Take('}'));
  }

 private:
  static constexpr int kMostDepth = 64;

  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
  }
  bool Peek(char c) {
    Space();
    return at_ < s_.size() && s_[at_] == c;
  }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++at_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  // After a member or an element: a comma, or the close (closed_ set).
  bool Next(char close) {
    closed_ = false;
    if (Take(',')) return true;
    if (!Take(close)) return false;
    closed_ = true;
    return true;
  }

  // A key without escapes, non-ASCII or control bytes, and not one the
  // parser would read as extended JSON; then its colon.
  bool Key(std::string_view* key) {
    if (!Take('"')) return false;
    const size_t begin = at_;
    while (at_ < s_.size() && s_[at_] != '"') {
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++at_;
    }
    if (at_ == s_.size()) return false;
    *key = s_.substr(begin, at_ - begin);
    ++at_;
    if (!key->empty() && key->front() == '$') return false;
    return Take(':');
  }

  // A string value, unescaped into `out` unless it is null. ASCII only:
  // escapes of other characters, and a NUL, are left to the parser.
  bool String(std::string* out) {
    if (!Take('"')) return false;
    for (;;) {
      const size_t run = at_;
      while (at_ < s_.size() && s_[at_] != '"' && s_[at_] != '\\') {
        const unsigned char c = static_cast<unsigned char>(s_[at_]);
        if (c < 0x20 || c >= 0x80) return false;
        ++at_;
      }
      if (out) out->append(s_.substr(run, at_ - run));
      if (at_ == s_.size()) return false;
      if (s_[at_++] == '"') return true;
      if (at_ == s_.size()) return false;
      char c = s_[at_++];
      switch (c) {
        case '"':
        case '\\':
        case '/': break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          if (at_ + 4 > s_.size()) return false;
          int code = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = s_[at_++];
            const int digit = h >= '0' && h <= '9'   ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            code = code * 16 + digit;
          }
          if (code == 0 || code >= 0x80) return false;
          c = static_cast<char>(code);
          break;
        }
        default: return false;
      }
      if (out) out->push_back(c);
    }
  }

  // An integer in strict JSON form that fits 64 bits. Fractions and
  // exponents are left to the parser, which refuses a number it cannot
  // hold and rounds the others its own way; answers carry none.
  // (External versions, oplog positions, have 19 digits.)
  bool Integer(int64_t* integer) {
    Space();
    const bool negative = at_ < s_.size() && s_[at_] == '-';
    if (negative) ++at_;
    const size_t digits = at_;
    auto digit = [&] { return at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9'; };
    if (!digit()) return false;
    if (s_[at_] == '0') {
      ++at_;
    } else {
      while (digit()) ++at_;
    }
    if (at_ < s_.size() && s_[at_] != ',' && s_[at_] != '}' && s_[at_] != ']' && s_[at_] != ' ' &&
        s_[at_] != '\n' && s_[at_] != '\r' && s_[at_] != '\t')
      return false;
    // Accumulated negative, so that the least int64 fits too.
    int64_t value = 0;
    for (size_t i = digits; i < at_; ++i) {
      const int d = s_[i] - '0';
      if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return false;
      value = value * 10 - d;
    }
    if (!negative && value == std::numeric_limits<int64_t>::min()) return false;
    *integer = negative ? value : -value;
    return true;
  }

  // Any value, read and dropped.
  bool Skip() {
    Space();
    if (at_ >= s_.size()) return false;
    switch (s_[at_]) {
      case '"': return String(nullptr);
      case '{': return Object([&](std::string_view) { return Skip(); });
      case '[': return Array([&] { return Skip(); });
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: {
        int64_t ignored;
        return Integer(&ignored);
      }
    }
  }

  // An error's text: a string as it is, an error object's type, reason
  // and cause (the last of each, as the parser's walk over its members
  // would leave them), anything else none.
  bool ErrorTextOf(std::string* text) {
    if (Peek('"')) return String(text);
    if (!Peek('{')) return Skip();
    std::string type, reason, cause;
    const bool read = Object([&](std::string_view key) {
      if ((key == "type" || key == "reason") && Peek('"')) {
        std::string value;
        if (!String(&value)) return false;
        (key == "type" ? type : reason) = std::move(value);
        return true;
      }
      if (key == "caused_by") {
        cause.clear();
        return ErrorTextOf(&cause);
      }
      return Skip();
    });
    *text = JoinErrorText(type, reason, cause);
    return read;
  }

  // The result object of one item.
  bool Result(ItemReading* item) {
    bool seen_status = false;
    return Object([&](std::string_view key) {
      if (key == "error" && !item->has_error) {
        item->has_error = true;
        return ErrorTextOf(&item->error_text);
      }
      if (key == "status" && !seen_status) {
        seen_status = true;
        Space();
        if (at_ < s_.size() && (s_[at_] == '-' || (s_[at_] >= '0' && s_[at_] <= '9'))) {
          int64_t status;
          if (!Integer(&status)) return false;
          item->status = status;
          return true;
        }
      }
      return Skip();
    });
  }

  // One element of "items": {"<action>": {...}, ...} or anything else.
  bool Item(BulkItemErrors* found) {
    ItemReading item;
    bool first = true;
    const bool read = !Peek('{') ? Skip() : Object([&](std::string_view) {
      if (std::exchange(first, false) && Peek('{')) {
        item.readable = true;
        return Result(&item);
      }
      return Skip();
    });
    if (!read) return false;
    AddItem(std::move(item), found);
    return true;
  }

  // An object, `on` reading each member's value after its key; an array,
  // `on` reading each element.
  template <class OnMember>
  bool Object(const OnMember& on) {
    return Elements('{', '}', [&] {
      std::string_view key;
      return Key(&key) && on(key);
    });
  }
  template <class OnElement>
  bool Array(const OnElement& on) {
    return Elements('[', ']', on);
  }
  template <class OnElement>
  bool Elements(char open, char close, const OnElement& on) {
    if (!Take(open) || ++depth_ > kMostDepth) return false;
    if (!Take(close)) {
      for (;;) {
        if (!on() || !Next(close)) return false;
        if (closed_) break;
      }
    }
    --depth_;
    return true;
  }

  std::string_view s_;
  size_t at_ = 0;
  int depth_ = 0;
  bool closed_ = false;
};

}  // namespace

namespace bulk_answer_internal {

bool ScanItemErrors(std::string_view answer, std::optional<BulkItemErrors>* out) {
  return Scanner(answer).Answer(out);
}

std::optional<BulkItemErrors> ParseItemErrors(std::string_view answer) {
  bson_error_t error;
  bson_t* parsed =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(answer.data()), static_cast<ssize_t>(answer.size()), &error);
  if (!parsed) return std::nullopt;
  common::BsonDoc doc(parsed);

  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), "errors") || !BSON_ITER_HOLDS_BOOL(&it) || !bson_iter_bool(&it))
    return std::nullopt;

  BulkItemErrors found;
  bson_iter_t items, item;
  if (bson_iter_init_find(&items, doc.get(), "items") && BSON_ITER_HOLDS_ARRAY(&items) &&
      bson_iter_recurse(&items, &item)) {
    while (bson_iter_next(&item)) AddItem(ParsedItem(item), &found);
  }
  return found;
}

}  // namespace bulk_answer_internal

std::optional<BulkItemErrors> ReadBulkItemErrors(std::string_view answer) {
  if (Scanner(answer).OpensWithoutErrors()) return std::nullopt;
  std::optional<BulkItemErrors> scanned;
  if (bulk_answer_internal::ScanItemErrors(answer, &scanned)) return scanned;
  return bulk_answer_internal::ParseItemErrors(answer);
}

}  // namespace quorvelle
