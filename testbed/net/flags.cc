/*
 * Walks argv with one index that Next and TakeValue both advance, so a value taken as a separate
 * word is not seen again as a flag.
 */
#include "testbed/net/flags.h"

namespace testbed::net {

bool FlagReader::Next() {
  if (index_ + 1 >= argc_) return false;
  arg_ = argv_[++index_];
  name_ = arg_;
  inline_value_.clear();
  has_inline_value_ = false;
  if (name_.rfind("--", 0) == 0) {
    // Only the first "=" splits: "--a=b=c" gives the name "--a" and the value "b=c".
    size_t eq = name_.find('=');
    if (eq != std::string::npos) {
      inline_value_ = name_.substr(eq + 1);
      name_.resize(eq);
      has_inline_value_ = true;
    }
  }
  return true;
}

bool FlagReader::TakeValue(std::string* value) {
  // An inline value counts even when empty, so "--port=" does not swallow the next word.
  if (has_inline_value_) {
    *value = inline_value_;
    return true;
  }
  if (index_ + 1 >= argc_) return false;
  *value = argv_[++index_];
  return true;
}

bool CheckTlsFlagsPaired(const std::string& cert_file, const std::string& key_file, std::string* error) {
  if (cert_file.empty() == key_file.empty()) return true;
  *error = "--tls-cert and --tls-key go together";
  return false;
}

}  // namespace testbed::net
