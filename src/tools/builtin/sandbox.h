// The workspace sandbox: every path the model or the user gives passes Resolve before any file
// is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace orvello::tools::builtin {

// The absolute, link-resolved form of path (taken relative to root unless absolute), provided
// it lies inside root; an empty root means the current folder and an empty path the root
// itself. Links are resolved in the part of the path that exists, and the missing tail is
// appended, so a file to be created below a linked folder is judged by where the link points.
// Errors: "resolve workspace root: <cause>" when the root cannot be resolved,
// "path \"x\" is outside workspace \"/root\"", "path \"/x\" does not exist", or the file
// system's error. Resolve only tests for existence and reads links; nothing prevents a link
// from changing between Resolve and the caller's file access, so the tools then reach the file
// beneath a descriptor of the root (beneath.h), where a link swapped in meanwhile cannot lead
// outside.
Result<std::string> Resolve(std::string_view root, std::string_view path);

// True when some component of the cleaned path begins with a dot and is neither "." nor "..".
bool IsHidden(std::string_view path);

// Opens the regular file at `path` for reading, a link in its last place not followed (the
// caller judged the path: Resolve, or the user's own choice with its links resolved). A FIFO,
// socket, device or link is refused at once, never waited on: "open /x: not a regular file".
Result<UniqueFd> OpenRegularFile(const std::string& path);

// The whole content of the regular file at `path` (see OpenRegularFile). At most limit + 1
// bytes are read, whatever the file's size said when it was opened (it may grow meanwhile): a
// file of more than `limit` bytes fails with "file exceeds <limit> byte limit"; one of exactly
// `limit` bytes is read. With a root, `path` is a path at or below it as Resolve answers it,
// and the file is reached beneath a descriptor of the root, so a link swapped in after Resolve
// cannot lead the read outside. REQUIRES: limit >= 0.
Result<std::string> ReadRegularFileLimited(const std::string& path, int64_t limit,
                                           std::string_view root = {});

}  // namespace orvello::tools::builtin
