// A command-line flag parser that behaves like Go's flag package, so that the
// flags, their errors and the usage listing read the way users of this
// program's command line already know them.
//
// Parsing rules:
//  - A flag is "-name" or "--name". A text or integer flag takes its value as
//    "-name=value" or from the next argument, whatever that argument looks
//    like ("-mongo-url -verbose" sets mongo-url to "-verbose"). A boolean
//    flag is on when bare and accepts "-name=value" with the spellings of
//    ParseGoBool; "-name false" sets it on and stops at "false".
//  - Parsing stops at the first argument that is not a flag ("-" alone
//    included) and after "--"; the rest is Remaining().
//  - A flag given twice keeps the last value.
//  - "-h" and "-help", unless registered, ask for the usage listing.
//
// Parse never exits: it answers what the caller must do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/status.h"

namespace quorvelle {

// The command line cannot go on: write `output` on standard error and end
// the process with `status`.
struct FlagExit {
  int status = 2;
  // The error line (absent for -h/-help), then the usage listing.
  std::string output;
};

class FlagSet {
 public:
  // `program` names the program in the usage header ("Usage of <program>:").
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registering a flag writes its default into `target` at once. `target`
  // must outlive the FlagSet's use. Names must be unique and must not start
  // with '-' or contain '='.
  void String(std::string name, std::string* target, std::string default_value, std::string help);
  void Int64(std::string name, int64_t* target, int64_t default_value, std::string help);
  void Bool(std::string name, bool* target, bool default_value, std::string help);

  // Parses the arguments after the program name. On failure some flags may
  // already hold the values given before the bad one.
  //   "flag provided but not defined: -<name>"
  //   "flag needs an argument: -<name>"
  //   "invalid value <quoted> for flag -<name>: <parse error|value out of range>"
  //   "invalid boolean value <quoted> for -<name>: parse error"
  //   "bad flag syntax: <argument>"
  // each followed by a line break and Usage(); -h/-help give Usage() alone.
  std::optional<FlagExit> Parse(const std::vector<std::string>& args);

  // Arguments left after parsing stopped.
  const std::vector<std::string>& Remaining() const { return remaining_; }

  // "Usage of <program>:" and every flag in name order, laid out as Go's
  // flag.PrintDefaults does:
  //   "  -name kind\n    \thelp (default value)\n"
  // where kind is "string" or "int" and is left out for booleans; a boolean
  // with a one-letter name keeps its help on the same line ("  -v\thelp").
  // The default is shown only when it is not the kind's zero value, quoted
  // for texts.
  std::string Usage() const;

 private:
  using Target = std::variant<std::string*, int64_t*, bool*>;
  struct Flag {
    std::string name;
    Target target;
    std::string default_text;  // as Go prints it
    bool default_is_zero;
    std::string help;
  };

  const Flag* Find(std::string_view name) const;
  // Parses one flag at args[*next]; advances *next past what it used.
  // `stop` is set when the argument ends the flags instead.
  std::optional<FlagExit> ParseOne(const std::vector<std::string>& args, size_t* next, bool* stop);
  FlagExit Fail(const std::string& message) const;

  std::string program_;
  std::vector<Flag> flags_;  // registration order
  std::vector<std::string> remaining_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseGoBool(std::string_view text);

// Go's strconv.ParseInt(text, 0, 64): optional sign, then a base prefix
// (0x/0X hexadecimal, 0o/0O or a bare leading 0 octal, 0b/0B binary, none
// decimal), digits of that base; underscores only between digits or after
// the prefix. Fails with "parse error" or "value out of range" (the texts
// Go's flag package reports).
common::Result<int64_t> ParseGoInt64(std::string_view text);

// Go's strconv.Quote: double quotes, backslash escapes for '"' and '\\',
// \a \b \f \n \r \t \v, \xNN for other control bytes and for bytes that are
// not UTF-8, \uNNNN / \UNNNNNNNN for characters that do not print (format
// characters, separators other than the ASCII space, private use).
// Unassigned code points are passed through.
std::string GoQuote(std::string_view text);

}  // namespace quorvelle
