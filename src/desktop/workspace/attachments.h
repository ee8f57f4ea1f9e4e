// Local files picked to go with a message: read, typed and marked as sendable or not. The send
// itself, which refuses an unconfirmed or unsupported attachment, is the message road's.
//
// A picked path is the user's own choice: its links are resolved and the file itself is read,
// but only a regular file (a FIFO, socket or device is refused at once, never waited on), and
// at most kFileSizeLimit bytes of it.
//
// Error texts: "source path is required", "%q is a directory",
// "file exceeds 10485760 byte limit", "open <path>: not a regular file", the file system's
// own, and the picker's.
//
// Thread safety: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/shell/shell.h"
#include "desktop/views/workspace_files.h"

namespace orvello::desktop::workspace {

inline constexpr std::string_view kAttachLocalFilesTitle = "Attach local files";
inline constexpr std::string_view kUnsupportedAttachment =
    "only UTF-8 text and PNG, JPEG, GIF, or WEBP images can be sent directly";

// SelectLocalFileAttachment: the window's dialog for several files ("Attach local files", no
// starting folder, no filters; blocks until the user answers), then the chosen files read.
// A cancel answers an empty list. REQUIRES: window is live for the call.
Result<std::vector<views::LocalFileAttachment>> SelectLocalFileAttachment(
    shell::ShellContext& window);

// readLocalFileAttachments: every non-empty path read in order; the first failure fails the
// whole call. No paths: an empty list.
Result<std::vector<views::LocalFileAttachment>> readLocalFileAttachments(
    const std::vector<std::string>& paths);

// readLocalFileAttachment: one file as text (valid UTF-8 without a NUL) or as base64 with
// padding, not confirmed, its support marked.
Result<views::LocalFileAttachment> readLocalFileAttachment(const std::string& path);

// markAttachmentSupport: text, and base64 of a supported image type, can be sent directly;
// anything else gets kUnsupportedAttachment as its support error.
void markAttachmentSupport(views::LocalFileAttachment& attachment);

// supportedImageAttachmentMIME: "image/png", "image/jpeg", "image/gif" or "image/webp", after
// trimming white space and lower-casing.
bool supportedImageAttachmentMIME(std::string_view type);

}  // namespace orvello::desktop::workspace
