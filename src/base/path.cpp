/*
 * Cleans paths lexically in one pass. Clean copies elements into out, skipping empty and "."
 * elements, and a ".." drops the element before it. dotdot marks the prefix, "/" or leading ".."
 * elements, that a ".." may not remove. Join puts "/" between the parts and leaves the cleanup to
 * Clean.
 */
#include "base/path.h"

namespace orvello::path {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over by ".."
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes only between elements, never right after the root "/".
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

}  // namespace orvello::path
