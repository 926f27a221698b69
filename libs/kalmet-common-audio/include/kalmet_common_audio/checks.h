// Broken preconditions of the audio building blocks. Sizes, ratios and counts come from callers,
// so a violation throws (std::invalid_argument) with the component's own message instead of
// taking the process down; callers validate formats before building anything.
#pragma once

#include <cstddef>
#include <string>

namespace kalmet::common_audio {

[[noreturn]] void fail(const std::string& message);

// Text of a failed equality check of two lengths.
[[noreturn]] void fail_equal(std::size_t left, std::size_t right, const std::string& message = {});

// The shortest decimal text that reads back as the same double ("0", "-1", "1.5", "NaN", "inf").
std::string format_double(double value);

}  // namespace kalmet::common_audio
