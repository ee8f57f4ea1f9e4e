// The files a shell serves, and how every response of the shell is headed.
//
// Assets come only from a table that `orvello_embed()` (cmake/Embed.cmake) generates from a
// folder at build time: one entry per regular file, keyed by its path below the folder with a
// leading "/" ("/index.html", "/assets/app-1f2e.js"), with its bytes and its MIME type.
// Nothing is ever read from the disk at run time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvello::desktop::shell {

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view bytes;
  std::string_view mime;  // "text/html; charset=utf-8"
};

// A generated table; entries sorted by path in ascending byte order. Constant data:
// thread-safe.
class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr explicit AssetTable(std::span<const Asset> assets) : assets_(assets) {}

  // The entry for a request path. "/" means "/index.html". The path is matched exactly, never
  // cleaned: a path with an empty, "." or ".." segment, a backslash or a NUL matches nothing.
  const Asset* Find(std::string_view request_path) const;

  std::span<const Asset> All() const { return assets_; }

 private:
  std::span<const Asset> assets_;
};

// The one Content-Security-Policy of every response: scripts, styles, fonts, fetches and frames
// from the app's own origin only; inline styles; data: and blob: images; blob: workers; no
// plug-in objects, no framing of the app by anyone, no <base> changes.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "worker-src 'self' blob:; object-src 'none'; frame-ancestors 'none'; base-uri 'none'";

// The header fields every response carries, whatever its status.
std::vector<std::pair<std::string, std::string>> SecurityHeaders();

// A response for a request path: the asset with status 200, or 404 with a short text.
struct AssetResponse {
  int status = 404;
  std::string_view mime = "text/plain; charset=utf-8";
  std::string_view body = "not found";
  // SecurityHeaders() plus "Cache-Control".
  std::vector<std::pair<std::string, std::string>> headers;
};
AssetResponse ServeAsset(const AssetTable& table, std::string_view request_path);

// A URL path with its %XX escapes decoded; nullopt for a broken escape or an encoded NUL.
std::optional<std::string> DecodeURLPath(std::string_view path);

}  // namespace orvello::desktop::shell
