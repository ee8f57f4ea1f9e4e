/*
 * Implements the workspace read tool and a plain splitter for text already in memory. Run decodes
 * path, offset and limit, resolves the path, reopens it beneath the workspace root and rejects
 * directories and non-regular files. It then passes the open file to StreamReadLines, which
 * numbers the lines of the clamped window as "N\tline\n" within a 512 KiB budget. Run turns the
 * stream result into a success envelope or a failure with a fixed code and the path as given.
 */
#include "tools/builtin/read.h"

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "base/text.h"
#include "tools/builtin/beneath.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/sandbox.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kName = "read";
constexpr std::string_view kDescription =
    "Read a UTF-8 workspace file with line numbers. Use this before editing or explaining code; "
    "use offset/limit for bounded reads instead of shell cat/head/tail.";
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("path":{"type":"string","description":"Workspace-relative path to the file to read before editing, explaining, or quoting it."},)"
    R"("offset":{"type":"integer","minimum":1,"description":"1-based starting line. Defaults to 1; set this to next_offset from a truncated response when continuing a bounded read."},)"
    R"("limit":{"type":"integer","minimum":1,"description":"Number of lines to read. Defaults to 200 and is capped by the runtime; the applied value is echoed as limit_applied."})"
    R"(},"required":["path"],"additionalProperties":false})";
constexpr std::string_view kFailed = "read failed";

// Used when limit is absent or below 1; a larger limit is clamped to kMaxLimit, and the applied
// value is echoed as limit_applied.
constexpr int64_t kDefaultLimit = 200;
constexpr int64_t kMaxLimit = 2000;
// Byte cap on the content text, counting each line's number, tab, text and newline.
constexpr size_t kOutputBudget = 512 * 1024;

// Zero in offset or limit means "not given"; Run maps any value below 1 to its default, so
// negative values act as absent too.
struct ReadArgs {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
};

void ReadJson(json::ObjectReader& r, ReadArgs& out) {
  r.Get("path", out.path);
  r.Get("offset", out.offset);
  r.Get("limit", out.limit);
}

// Gives the width of a line number's prefix before it is appended: 250 becomes 25, then 2, giving
// 3; anything below 10 gives 1.
size_t DecimalDigits(int64_t n) {
  size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// total counts every line read; last_written is the last line appended (0 if none);
// stopped_by_budget stays set once a window line did not fit; error holds cancellation, bad UTF-8
// or a reader failure.
struct StreamResult {
  int64_t total = 0;
  int64_t last_written = 0;
  bool stopped_by_budget = false;
  std::optional<Error> error;
};

// Reads to the end of the file, so the total always covers every line, while appending the
// numbered lines of [first, last] that fit in the output budget. Every line is checked for
// cancellation and for valid UTF-8, also outside the window.
StreamResult StreamReadLines(const ContextPtr& ctx, internal::LineReader& reader, int64_t first,
                             int64_t last, std::string& out) {
  StreamResult r;
  std::string_view line;
  while (reader.Next(line)) {
    if (ctx != nullptr) {
      if (auto err = ctx->Err()) {
        r.error = *err;
        return r;
      }
    }
    if (!text::ValidUTF8(line)) {
      r.error = Error("file is not valid UTF-8 text");
      return r;
    }
    ++r.total;
    // Once the budget stops the window, shorter later lines are still skipped, so the content
    // stays one unbroken run from first; the loop goes on only to count and validate.
    if (r.total < first || r.total > last || r.stopped_by_budget) continue;
    if (out.size() + DecimalDigits(r.total) + line.size() + 2 > kOutputBudget) {
      r.stopped_by_budget = true;
      continue;
    }
    out += std::to_string(r.total);
    out += '\t';
    out += line;
    out += '\n';
    r.last_written = r.total;
  }
  // Next returning false can mean end of file or failure; only the reader's error tells them
  // apart.
  if (reader.error()) r.error = *reader.error();
  return r;
}

}  // namespace

std::string ReadTool::Description() const { return std::string(kDescription); }
std::string ReadTool::Name() const { return std::string(kName); }
std::string ReadTool::Schema() const { return std::string(kSchema); }

ToolMetadata ReadTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionReadWorkspace),
          .requires_workspace = true,
          .affects_paths = false};
}

RunResult ReadTool::Run(const ContextPtr& ctx, std::string_view args) {
  ReadArgs a;
  if (auto failed = internal::DecodeToolArgs(ctx, args, a, kFailed)) return *failed;
  const nlohmann::json path_detail = {{"path", a.path}};

  // Paths that lead outside root_, through ".." or a symlink, end in path.resolve_failed here or
  // at Entry below.
  auto resolved = Resolve(root_, a.path);
  if (!resolved)
    return internal::ToolFailure(kFailed, "path.resolve_failed", resolved.error(), path_detail);
  // Everything after Resolve happens beneath the root, so a link swapped in since cannot lead
  // the read outside.
  auto workspace = internal::WorkspaceRoot::Open(root_);
  if (!workspace) {
    return internal::ToolFailure(kFailed, "path.resolve_failed", workspace.error(), path_detail);
  }
  auto entry = workspace->Entry(*resolved);
  if (!entry) {
    return internal::ToolFailure(kFailed, "path.resolve_failed", entry.error(), path_detail);
  }
  auto st = entry->Stat();
  if (!st) return internal::ToolFailure(kFailed, "path.not_found", st.error(), path_detail);
  if (S_ISDIR(st->st_mode)) {
    return internal::ToolFailure(kFailed, "path.is_directory", Error("path is a directory"),
                                 path_detail);
  }

  int64_t limit = a.limit < 1 ? kDefaultLimit : std::min(a.limit, kMaxLimit);
  int64_t offset = std::max<int64_t>(a.offset, 1);
  // Guards offset + limit - 1 against overflow; only an offset within 1999 of the int64 maximum
  // pins last there, while offset 250 with limit 2000 gives 2249.
  int64_t last = offset > std::numeric_limits<int64_t>::max() - (limit - 1)
                     ? std::numeric_limits<int64_t>::max()
                     : offset + limit - 1;

  // Non-regular files such as a FIFO fail here at once instead of blocking on open or read.
  auto file = entry->OpenRegular();
  if (!file) return internal::ToolFailure(kFailed, "path.read_failed", file.error(), path_detail);
  internal::LineReader reader(file->Get(), *resolved);
  std::string content;
  StreamResult s = StreamReadLines(ctx, reader, offset, last, content);
  if (s.error) return internal::ToolFailure(kFailed, "file.read_failed", *s.error, path_detail);

  // Also reached for an empty file, where total is 0 and even offset 1 is beyond it; the hint
  // offers max(total, 1), so 1 for an empty file and 3 for a three-line file read at offset 9.
  if (s.total < offset) {
    Error err("offset " + std::to_string(offset) + " is beyond total_lines " +
              std::to_string(s.total) + "; read from offset " +
              std::to_string(std::max<int64_t>(s.total, 1)) + " or lower");
    return internal::ToolFailure(
        kFailed, "read.offset_out_of_range", err,
        {{"path", a.path},
         {"offset", offset},
         {"total_lines", s.total},
         {"suggestion",
          "Use an offset between 1 and total_lines, or omit offset to read from the "
          "beginning."}});
  }

  const int64_t end_line = s.last_written;
  // Budget wins as reason when both hold; "limit" means lines exist after end_line, and an empty
  // reason goes with truncated false.
  const bool truncated = s.stopped_by_budget || end_line < s.total;
  std::string reason = s.stopped_by_budget ? "output_bytes" : end_line < s.total ? "limit" : "";
  nlohmann::json data = {{"path", a.path},         {"start_line", offset},
                         {"end_line", end_line},   {"total_lines", s.total},
                         {"limit_applied", limit}, {"content", std::move(content)},
                         {"truncated", truncated}, {"truncation_reason", std::move(reason)}};
  // With nothing written there is no line to continue after, so next_offset is left out.
  if (truncated && end_line > 0) data["next_offset"] = end_line + 1;
  const int64_t count = end_line > 0 ? end_line - offset + 1 : 0;
  return {
      SuccessTruncated("read " + std::to_string(count) + " lines from " + a.path, data, truncated),
      std::nullopt};
}

// Each pass emits the text up to the next newline, and the last piece once none remains: "a\n\n"
// loses one newline to "a\n", then yields "a" and "".
std::vector<std::string> ReadLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (;;) {
    size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace orvello::tools::builtin
