// Time limits in tests that must not run out before a loopback peer answers. ThreadSanitizer
// runs the code several times slower (and its test run keeps every core busy), so such limits
// are stretched by kTimeScale in that build; elsewhere they stay as written.
#pragma once

namespace orvello::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 10;
#else
inline constexpr int kTimeScale = 1;
#endif

}  // namespace orvello::testing
