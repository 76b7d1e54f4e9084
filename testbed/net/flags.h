// The command-line syntax of the stand-ins: flags taken one by one from
// argv, a value either as the next argument or after "=" ("--port 0",
// "--port=0"). The reader only splits the words; which flags exist, what
// their values mean and how errors read stays with each program, so that
// each keeps the messages it documents.
//
// Threads and ownership: a reader is used by one thread and borrows argv,
// which must outlive it.
#pragma once

#include <string>
#include <string_view>

namespace testbed::net {

class FlagReader {
 public:
  FlagReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Moves to the next argument; false when none is left.
  bool Next();
  // The argument as given.
  std::string_view arg() const { return arg_; }
  // The flag's name: the argument up to its "=" when it starts with "--",
  // else the whole argument.
  const std::string& name() const { return name_; }
  // The flag's value: the text after "=", else the next argument, which
  // Next() then skips. False when there is neither. At most once a flag.
  bool TakeValue(std::string* value);

 private:
  int argc_;
  char** argv_;
  int index_ = 0;
  std::string_view arg_;
  std::string name_;
  std::string inline_value_;
  bool has_inline_value_ = false;
};

// Both stand-ins serve TLS from a certificate and a key given by two flags;
// one without the other fails with the message they share.
bool CheckTlsFlagsPaired(const std::string& cert_file, const std::string& key_file, std::string* error);

}  // namespace testbed::net
