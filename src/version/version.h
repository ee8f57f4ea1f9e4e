// The program's version string: "dev" until the program sets its build version at start.
#pragma once

#include <string>
#include <string_view>

namespace orvello::version {

// Replaces the version when value is not empty; the empty text leaves it unchanged.
void Set(std::string value);
std::string Get();

// The version built into the program (the ORVELLO_VERSION build setting); empty when the
// build gave none.
std::string_view BuildVersion();

}  // namespace orvello::version
