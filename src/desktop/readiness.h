// Which bound methods of App may run when. Every method the page can call belongs to one of
// five classes, kept in one table here; App binds each method through one wrapper that reads
// the host state once and refuses a call its class does not admit yet.
//
//   class             refused ("desktop is not ready") while
//   stack-and-ready   there is no runtime stack, or start-up has not reached "ready"
//   stack-only        there is no runtime stack (from the end of "building" on it works, also
//                     when start-up fails later)
//   window-only       start-up has not stored the window context yet
//   falls-back        never: the method answers from the file, the defaults or the start-up
//                     state when the stack is missing
//   always            never
#pragma once

#include <optional>
#include <string_view>

namespace orvello::desktop {

inline constexpr std::string_view kNotReady = "desktop is not ready";

enum class Readiness { kStackAndReady, kStackOnly, kWindowOnly, kFallsBack, kAlways };

struct ReadinessRule {
  std::string_view method;
  Readiness readiness;
  // What a refused call answers.
  std::string_view refusal = kNotReady;
};

// The rule of a bound method; nullopt for a name the table does not hold.
std::optional<ReadinessRule> ReadinessOf(std::string_view method);

// What the host state offers a call.
struct HostState {
  bool stack = false;    // the runtime stack exists
  bool started = false;  // the phase is "ready"
  bool window = false;   // the window context is stored
};

// Whether a method of that class may run in that state.
bool Admits(Readiness readiness, const HostState& state);

}  // namespace orvello::desktop
