// The find and grep glob: any pattern compiles or is refused, and matching any text ends.
// Input: the pattern, a NUL byte, the text.
#include <cstdint>
#include <string_view>

#include "tools/builtin/glob.h"

using namespace orvello;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view pattern = in.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? in : in.substr(nul + 1);
  auto glob = tools::builtin::PathGlob::Compile(pattern);
  if (!glob) return 0;
  (void)glob->Match(text);
  (void)glob->Match(pattern);
  return 0;
}
