// The text check every memory text passes before it is stored, and the form in which texts
// are compared for duplicates.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvello::longmemory {

inline constexpr std::string_view kErrTextRequired = "memory text is required";
inline constexpr std::string_view kErrTextUnsafe = "memory text is unsafe";

// The text trimmed, when it is not empty ("memory text is required") and looks neither like a
// credential (a provider key "sk-...", or api key / password / secret / token followed by ":"
// or "=" and a value, any letter case) nor like instructions to the agent ("memory text is
// unsafe"). Inner line breaks and spacing stay.
Result<std::string> SanitizeText(std::string_view text);

// Whether the text looks like a credential or like instructions to the agent (what makes
// SanitizeText answer "memory text is unsafe"); a blank text is not unsafe.
bool IsUnsafeMemoryText(std::string_view text);

// The text's words (split at runs of white space) joined by one space; case and punctuation
// kept. Two texts are duplicates when these forms are equal.
std::string NormalizeMemoryText(std::string_view text);

}  // namespace orvello::longmemory
