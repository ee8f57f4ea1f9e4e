/*
 * Resolves request paths against the build-time asset table and builds each response, with %XX
 * decoding done separately. DecodeURLPath runs first on a raw URL path. Find then refuses any
 * decoded path that is not plain, so escapes such as %2e%2e cannot reach an asset. ServeAsset
 * wraps Find, so every answer, hit or miss, carries the same header set.
 */
#include "desktop/shell/assets.h"

#include <algorithm>

namespace orvello::desktop::shell {

namespace {

// Only exact, plain paths name an asset; anything a file system would reinterpret does not.
bool PlainPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  // Segments are scanned from just past the leading slash, and start may equal size(), so a
  // trailing slash yields a final empty segment. For "/a/" (size 3), start becomes 3 after "a",
  // the segment there is empty, and the path is refused.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

const Asset* AssetTable::Find(std::string_view request_path) const {
  if (request_path == "/") request_path = "/index.html";
  if (!PlainPath(request_path)) return nullptr;
  // This bisects, so the table must be sorted by path in ascending byte order. The equality check
  // below turns the first entry not less than the path into either an exact match or a miss.
  auto it = std::lower_bound(assets_.begin(), assets_.end(), request_path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == assets_.end() || it->path != request_path) return nullptr;
  return &*it;
}

std::vector<std::pair<std::string, std::string>> SecurityHeaders() {
  return {
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
}

AssetResponse ServeAsset(const AssetTable& table, std::string_view request_path) {
  AssetResponse out;
  // AssetResponse defaults to 404 with a short text, so a miss needs nothing beyond the headers.
  out.headers = SecurityHeaders();
  if (const Asset* asset = table.Find(request_path)) {
    out.status = 200;
    out.mime = asset->mime;
    out.body = asset->bytes;
  }
  // The program and its assets change together; a page must never mix two builds.
  out.headers.emplace_back("Cache-Control", "no-cache");
  return out;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> DecodeURLPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // An escape needs two characters after '%'. For "/%4" (size 3) at i=1, i+2 is 3, which is not
    // below the size, so it is refused.
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = HexDigit(path[i + 1]), lo = HexDigit(path[i + 2]);
    // %00 would decode to NUL, so it is refused here, before Find sees it.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    // For example, "%E2" gives 14*16+2 = 226 as one raw byte, so multi-byte UTF-8 is rebuilt byte
    // by byte.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace orvello::desktop::shell
