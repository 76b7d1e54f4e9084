// Duration texts in the syntax users already know from Go tools and from the
// option's documentation: an optional sign, then one or more parts, each a
// decimal number with an optional fraction directly followed by a unit
// (ns, us, µs, μs, ms, s, m, h); the parts add up, so "1m30s" is ninety
// seconds. "0" alone needs no unit; the empty text is not a duration.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tailer {

// The duration, or none when `text` is not a valid duration text or does not
// fit in 64-bit signed nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tailer
