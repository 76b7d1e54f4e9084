// The TOML configuration file, then the values check the start-up runs on
// what it set. Properties:
//  - no crash, leak or unbounded work for any text;
//  - a refusal is one of the documented errors: a syntax error "Near line
//    <n> (last key parsed '<key>'): ..." or a "type mismatch for '...'";
//  - text toml++ reads as a table decodes exactly when no value has the
//    wrong type: decoding never fails for a cause of its own;
//  - whatever decoded, the defaults and the values check run to an answer.
#include <toml++/toml.h>

#include "quorvelle/config/config_file.h"
#include "quorvelle/config/options.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view text = fuzz::Text(data, size);
  quorvelle::configOptions options;
  common::Status decoded = quorvelle::DecodeConfigText(text, &options);

  const bool reference_reads = [&] {
    try {
      (void)toml::parse(text);
      return true;
    } catch (const toml::parse_error&) {
      return false;
    }
  }();
  if (!decoded.ok()) {
    const std::string& why = decoded.message();
    const bool syntax = why.starts_with("Near line ");
    const bool mismatch = why.starts_with("type mismatch for '");
    if (!syntax && !mismatch) fuzz::Fault("an undocumented refusal", why);
    if (syntax == reference_reads) fuzz::Fault("the syntax verdict differs from toml++'s", why);
    return 0;
  }
  if (!reference_reads) fuzz::Fault("decoded what toml++ cannot read", std::string(text));

  options.SetDefaults();
  common::Status checked = options.CheckValues();
  if (!checked.ok() && checked.message().empty()) fuzz::Fault("a values error without text", "");
  return 0;
}
