// Sets the process's time zone for one test and puts the old one back,
// telling the JSON writer's date conversion each time.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quorvelle/pipeline/bulk/local_time.h"

namespace quorvelle {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
    json_internal::ForgetTimeZone();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    json_internal::ForgetTimeZone();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace quorvelle
