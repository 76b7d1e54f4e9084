// The command line: one argument per line of the input, parsed into the
// options record. Properties:
//  - no crash, leak or unbounded work, whatever the arguments (Parse never
//    exits: a refusal is a FlagExit with status 2 and a message);
//  - an integer flag given as "-name=<text>" holds exactly what
//    ParseGoInt64 makes of <text>, or the parse fails naming that flag;
//  - ParseGoInt64 agrees with std::from_chars on plain decimal texts, and
//    what it accepts prints back to the same value;
//  - GoQuote's output is quoted, valid UTF-8 and free of control bytes,
//    whatever bytes it was given.
#include <charconv>
#include <string>
#include <vector>

#include "quorvelle/config/flags.h"
#include "quorvelle/config/options.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool PlainDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

void CheckInt(std::string_view text) {
  common::Result<int64_t> parsed = quorvelle::ParseGoInt64(text);
  if (parsed.ok()) {
    common::Result<int64_t> again = quorvelle::ParseGoInt64(std::to_string(*parsed));
    if (!again.ok() || *again != *parsed) fuzz::Fault("an accepted integer does not print back", std::string(text));
  }
  if (!PlainDecimal(text)) return;
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool reference_ok = ec == std::errc() && end == digits.data() + digits.size();
  if (reference_ok != parsed.ok() || (reference_ok && value != *parsed))
    fuzz::Fault("ParseGoInt64 and from_chars disagree", std::string(text));
  if (!reference_ok && parsed.status().message() != "value out of range")
    fuzz::Fault("a decimal out of range is not called so", parsed.status().message());
}

void CheckQuote(std::string_view text) {
  std::string quoted = quorvelle::GoQuote(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
    fuzz::Fault("GoQuote lost its quotes", quoted);
  if (!fuzz::ValidUtf8(quoted)) fuzz::Fault("GoQuote wrote invalid UTF-8", quoted);
  for (unsigned char c : quoted)
    if (c < 0x20 || c == 0x7f) fuzz::Fault("GoQuote left a control byte", quoted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> args = fuzz::Split(fuzz::Text(data, size), '\n');
  for (const std::string& arg : args) {
    CheckQuote(arg);
    CheckInt(arg);
  }

  quorvelle::configOptions options;
  std::optional<quorvelle::FlagExit> exit = options.ParseCommandLineFlags("quorvelle", args);
  if (exit && (exit->status != 2 || exit->output.empty()))
    fuzz::Fault("a refusal without status 2 and text", exit->output);

  // One integer flag given as -name=<text> on its own.
  for (const std::string& arg : args) {
    quorvelle::configOptions one;
    std::optional<quorvelle::FlagExit> answer =
        one.ParseCommandLineFlags("quorvelle", {"-elasticsearch-max-docs=" + arg});
    common::Result<int64_t> expected = quorvelle::ParseGoInt64(arg);
    if (expected.ok() != !answer.has_value()) fuzz::Fault("an integer flag and ParseGoInt64 disagree", arg);
    if (expected.ok() && one.ElasticMaxDocs != *expected) fuzz::Fault("an integer flag holds another value", arg);
    if (!expected.ok() && answer->output.find("for flag -elasticsearch-max-docs: ") == std::string::npos)
      fuzz::Fault("a bad integer does not name its flag", answer->output);
  }
  return 0;
}
