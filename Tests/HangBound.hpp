#pragma once

#include <chrono>

namespace varnel::testing {

// How long a test waits for something that must happen before it calls the wait a hang. A wait
// ends as soon as what it waits for holds, so the bound costs a passing run nothing; it is wide so
// that a machine busy with other work, or a sanitizer build, is never taken for a hang.
inline constexpr std::chrono::seconds hangBound{60};

} // namespace varnel::testing
