/*
 * Turns bytes into base64 text and back, three bytes to four characters. The encoders that append
 * to or return a string size it first and then let Base64EncodeTo write through a raw pointer.
 * Decoding looks each character up in a table built at compile time, gathers six bits at a time
 * and judges the length of the text once the loop has ended.
 */
#include "common/base64.h"

#include <array>
#include <cstdio>

namespace common {
namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kNotBase64 = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNotBase64;
  // Entries come from the standard alphabet alone, so '-' and '_' stay kNotBase64 and decoding
  // refuses them.
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kStandardAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

Status BadCharacter(std::string_view text, size_t at, size_t* stop) {
  if (stop) *stop = at;
  char message[80];
  std::snprintf(message, sizeof message, "invalid base64 character 0x%02x at offset %zu",
                static_cast<unsigned char>(text[at]), at);
  return Status::Error(message);
}

Status BadEnd(std::string_view text, size_t* stop) {
  if (stop) *stop = text.size();
  return Status::Error("base64 text ends inside a group of four");
}

}  // namespace

char* Base64EncodeTo(const uint8_t* data, size_t len, char* out, Base64Format format) {
  const char* const alphabet = format.alphabet == Base64Alphabet::kUrl ? kUrlAlphabet : kStandardAlphabet;
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out[0] = alphabet[v >> 18];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = alphabet[(v >> 6) & 63];
    out[3] = alphabet[v & 63];
    out += 4;
  }
  if (i < len) {
    const bool two = i + 1 < len;
    // Missing bytes count as zero bits: "M" alone gives 19 and 16, "TQ", then "==" when padded.
    const uint32_t v = (uint32_t{data[i]} << 16) | (two ? uint32_t{data[i + 1]} << 8 : 0);
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 63];
    if (two) {
      *out++ = alphabet[(v >> 6) & 63];
    } else if (format.padded) {
      *out++ = '=';
    }
    if (format.padded) *out++ = '=';
  }
  return out;
}

void AppendBase64(const uint8_t* data, size_t len, std::string* out, Base64Format format) {
  const size_t at = out->size();
  // Base64EncodeTo does no bounds check, so the string must have its full size before the call.
  out->resize(at + Base64EncodedSize(len, format));
  Base64EncodeTo(data, len, out->data() + at, format);
}

std::string Base64Encode(std::string_view bytes, Base64Format format) {
  std::string out;
  AppendBase64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out, format);
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64DecodeRules rules, size_t* stop) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int bit_count = 0;
  size_t significant = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (rules.skip_line_breaks && (c == '\n' || c == '\r')) continue;
    if (c == '=') {
      if (++padding > 2 && rules.padding != Base64Padding::kLoose) return BadCharacter(text, i, stop);
      continue;
    }
    const uint8_t v = kDecodeTable[static_cast<unsigned char>(c)];
    // Once a '=' was seen, a further alphabet character is an error under all padding rules,
    // kLoose included.
    if (v == kNotBase64 || padding > 0) return BadCharacter(text, i, stop);
    ++significant;
    // Fewer than 8 unused bits remain after each round; older bits drop off the top of the
    // unsigned word without harm.
    bits = (bits << 6) | v;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xff));
    }
  }
  const size_t groups_of = significant + padding;
  switch (rules.padding) {
    case Base64Padding::kRequired:
      if (groups_of % 4 != 0) return BadEnd(text, stop);
      break;
    case Base64Padding::kOptional:
      // One character left over carries 6 bits, too few for a byte. "TQ" and "TQ=" pass, "T" does
      // not.
      if (groups_of % 4 == 1) return BadEnd(text, stop);
      break;
    case Base64Padding::kLoose: break;
  }
  return out;
}

}  // namespace common
