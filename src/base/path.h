// Lexical path handling for "/"-separated paths (Go's path/filepath rules on Unix).
#pragma once

#include <string>
#include <string_view>

namespace orvello::path {

// Repeated separators fold into one, "." elements go, ".." removes the element before it
// (dropped at the root, kept at the start of a relative path), a trailing separator goes; an
// empty result is ".". Symbolic links are not consulted.
std::string Clean(std::string_view path);

// The non-empty parts joined by "/" and cleaned; "" when both are empty.
std::string Join(std::string_view a, std::string_view b);

}  // namespace orvello::path
