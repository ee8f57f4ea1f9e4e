// .gitignore patterns: any line parses, and matching any path ends. Input: the pattern line, a
// NUL byte, the path ("/" separated; a trailing "/" asks for a folder).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/builtin/gitignore.h"

using namespace orvello;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view line = in.substr(0, nul);
  std::string_view path = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  const bool is_dir = path.ends_with('/');
  std::vector<std::string_view> names;
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (slash != 0) names.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  for (auto domain : {std::vector<std::string>{}, std::vector<std::string>{"sub", "dir"}}) {
    auto pattern = tools::builtin::GitignorePattern::Parse(line, domain);
    (void)pattern.Match(names, is_dir);
  }
  if (!names.empty()) (void)tools::builtin::GitignoreComponentMatch(line, names.back());
  return 0;
}
