/*
 * Turns paths the user picked into LocalFileAttachment records. SelectLocalFileAttachment asks the
 * window's file dialog, and readLocalFileAttachments reads the chosen paths one at a time through
 * readLocalFileAttachment. That function stats the path, resolves its links and reads at most
 * kFileSizeLimit bytes of the regular file it reaches. It keeps valid text as utf-8 and anything
 * else as base64, and markAttachmentSupport then decides from the encoding and MIME type whether
 * the record can be sent directly.
 */
#include "desktop/workspace/attachments.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/hash.h"
#include "base/syserr.h"
#include "base/text.h"
#include "desktop/workspace/beneath.h"
#include "desktop/workspace/mime.h"
#include "desktop/workspace/workspace_files.h"
#include "tools/builtin/sandbox.h"

namespace orvello::desktop::workspace {

namespace {

// The last element of a path, trailing separators dropped ("." for an empty path).
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Only an empty input gets here, because the loop above always keeps one character. For example,
  // "/a/b//" becomes "/a/b" and then "b", while "/" stays "/".
  if (path.empty()) return ".";
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

}  // namespace

Result<std::vector<views::LocalFileAttachment>> SelectLocalFileAttachment(
    shell::ShellContext& window) {
  auto picked = window.PickFiles({.title = std::string(kAttachLocalFilesTitle)});
  // A picker failure is passed on unchanged; a cancel gives an empty list, which reads to an empty
  // result.
  if (!picked) return Fail(picked.error());
  return readLocalFileAttachments(*picked);
}

Result<std::vector<views::LocalFileAttachment>> readLocalFileAttachments(
    const std::vector<std::string>& paths) {
  std::vector<views::LocalFileAttachment> out;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    auto attachment = readLocalFileAttachment(path);
    if (!attachment) return Fail(attachment.error());
    out.push_back(std::move(*attachment));
  }
  return out;
}

Result<views::LocalFileAttachment> readLocalFileAttachment(const std::string& path) {
  if (path.empty()) return Fail("source path is required");
  struct stat st {};
  // stat takes a C string, so an embedded NUL would cut the path short; such a path is refused as
  // EINVAL first.
  if (path.find('\0') != std::string::npos) return Fail(PathError("stat", path, EINVAL));
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  // stat follows links, so a link to a folder is refused here too, under the picked path's name.
  if (S_ISDIR(st.st_mode)) return Fail(text::Quote(path) + " is a directory");
  // The file itself is read, wherever the user's links lead.
  auto real = RealPath(path);
  if (!real) return Fail(real.error());
  // The content comes from the resolved path, while the name, path and size below come from the
  // picked path and its stat.
  auto content = tools::builtin::ReadRegularFileLimited(*real, kFileSizeLimit);
  if (!content) return Fail(content.error());

  views::LocalFileAttachment a{
      .name = BaseName(path),
      .path = path,
      .size = static_cast<int64_t>(st.st_size),
      .mime_type = detectLocalAttachmentMIME(path, *content),
  };
  // An empty file counts as text, so it gets utf-8 with empty content.
  if (CheckText(*content)) {
    a.content = std::move(*content);
    a.encoding = std::string(views::kEncodingUTF8);
  } else {
    a.content = Base64Encode(*content);
    a.encoding = std::string(views::kEncodingBase64);
  }
  markAttachmentSupport(a);
  return a;
}

// support_error is always overwritten, so a stale error is cleared once the record is supported.
void markAttachmentSupport(views::LocalFileAttachment& attachment) {
  attachment.supported = attachment.encoding == views::kEncodingUTF8 ||
                         (attachment.encoding == views::kEncodingBase64 &&
                          supportedImageAttachmentMIME(attachment.mime_type));
  attachment.support_error = attachment.supported ? "" : std::string(kUnsupportedAttachment);
}

bool supportedImageAttachmentMIME(std::string_view type) {
  // For example, " IMAGE/JPEG\n" becomes "image/jpeg" and matches, while "image/svg+xml" and
  // "image/pngx" do not.
  const std::string t = text::ToLower(text::TrimSpace(type));
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp";
}

}  // namespace orvello::desktop::workspace
