// The records of the workspace file browser and of local attachments. Like every view record
// of the bound API, they are written with snake_case keys in the order listed here.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace orvello::desktop::views {

// One entry of a listed workspace folder: its own name, its path relative to the workspace
// with "/" as separator, whether it is a folder (a link is never one) and its size in bytes as
// the file system reports it.
struct FileInfo {
  std::string name;
  std::string rel_path;
  bool is_dir = false;
  int64_t size = 0;

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

void WriteJson(json::Writer& w, const FileInfo& v);

inline constexpr std::string_view kEncodingUTF8 = "utf-8";
inline constexpr std::string_view kEncodingBase64 = "base64";

// A local file picked to go with a message: the file's base name, the path that was picked,
// its size, its detected MIME type, its content as text ("utf-8") or as standard base64 with
// padding ("base64"), whether the user has confirmed it (false when read; the page sets it),
// whether it can be sent directly and, when not, why (`support_error`, left out when empty).
// The page hands it back with the message, so it is read as well as written.
struct LocalFileAttachment {
  std::string name;
  std::string path;
  int64_t size = 0;
  std::string mime_type;
  std::string content;
  std::string encoding;
  bool confirmed = false;
  bool supported = false;
  std::string support_error;

  friend bool operator==(const LocalFileAttachment&, const LocalFileAttachment&) = default;
};

void WriteJson(json::Writer& w, const LocalFileAttachment& v);
void ReadJson(json::ObjectReader& r, LocalFileAttachment& out);

}  // namespace orvello::desktop::views
