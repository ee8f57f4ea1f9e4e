// Helpers shared by the built-in workspace tools: path steps of the sandbox, safe file access,
// a bounded line reader, and the failure envelopes every tool answers the same way.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "tools/envelope.h"
#include "tools/tool.h"

namespace orvello::tools::builtin::internal {

// ---------------------------------------------------------------------------------------
// Paths

// The current folder.
Result<std::string> Getwd();
// Absolute and lexically clean.
Result<std::string> Abs(std::string_view path);
// Every link resolved; every component must exist.
Result<std::string> EvalSymlinks(const std::string& path);
// The folder part and the last element of a clean path ("/a/b" → "/a", "b").
std::string Dir(std::string_view path);
std::string Base(std::string_view path);

// Best-effort absolute, link-resolved form of a workspace root; never fails (an empty root
// means the current folder).
std::string NormalizeRoot(std::string_view root);
// The path with links resolved in the part that exists and the missing tail appended, so a
// file yet to be created below a linked folder is judged by where the link points.
Result<std::string> ResolveExistingPrefix(std::string_view path);
// Whether target lies at or below root; both absolute and clean.
bool Within(std::string_view root, std::string_view target);

// The paths that are not empty, in their order.
std::vector<std::string> NonEmptyPaths(const std::vector<std::string>& paths);

// ---------------------------------------------------------------------------------------
// Files

// stat(2)/lstat(2) with the error in the file-system form ("stat /x: no such file or
// directory"). A path holding a NUL byte is refused as an invalid argument rather than cut.
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);

using File = UniqueFd;

// Files of the workspace itself are opened beneath its root: see beneath.h.

// Splits a file into lines: a line ends at "\n", a "\r" right before it (or at the very end
// of the file) is dropped, and text after the last "\n" is a final line when not empty. The
// buffer starts at initial bytes and grows up to max; a line that does not fit together with
// its line end stops the reader with an error.
class LineReader : public orvello::LineReader {
 public:
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kMaxLine = 1024 * 1024;

  LineReader(int fd, std::string path, std::size_t initial = kInitialBuffer,
             std::size_t max = kMaxLine)
      : orvello::LineReader(fd, std::move(path),
                            {.initial_buffer = initial, .max_line = max, .strip_cr = true}) {}
};

// ---------------------------------------------------------------------------------------
// Tool answers

// A recoverable failure envelope with the error's text as message, and the error itself.
RunResult ToolFailure(std::string_view summary, std::string_view code, const Error& err,
                      const nlohmann::json& details = nullptr);

// Decodes the arguments and checks the cancellation, in that order, as every built-in tool
// does before any work; answers the failure when either stops the call.
template <class T>
std::optional<RunResult> DecodeToolArgs(const ContextPtr& ctx, std::string_view args, T& out,
                                        std::string_view summary) {
  if (Status st = DecodeArgs(args, out); !st) {
    return ToolFailure(summary, "tool.invalid_args", st.error());
  }
  if (ctx != nullptr) {
    if (auto err = ctx->Err()) return ToolFailure(summary, "context.canceled", *err);
  }
  return std::nullopt;
}

}  // namespace orvello::tools::builtin::internal
