/*
 * Implements the ls tool. Run decodes the optional path and limit, resolves the path under the
 * workspace root, reads the folder's entries in sorted order, and lstats each listed entry for its
 * size and kind. It returns a JSON record with the entries, counts and truncation flags. An empty
 * argument string skips decoding, so only the context is checked for cancellation.
 */
#include "tools/builtin/ls.h"

#include <sys/stat.h>

#include <cstdint>

#include "base/text.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/sandbox.h"
#include "tools/builtin/walker.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kName = "ls";
constexpr std::string_view kDescription =
    "List direct entries in a workspace directory with type and size. Use this to inspect "
    "directories or confirm a parent before creating files.";
// The argument schema shown to the model. Its stated defaults (the root for an empty path, 200
// entries) are the ones Run applies in code, so change both together.
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("path":{"type":"string","description":"Workspace-relative directory path. Defaults to the workspace root when empty."},)"
    R"("limit":{"type":"integer","minimum":1,"description":"Maximum number of entries to return. Defaults to 200."})"
    R"(},"additionalProperties":false})";
constexpr std::string_view kFailed = "ls failed";
constexpr std::string_view kHint =
    "List a more specific subdirectory or increase limit up to the runtime cap.";
// Applies whenever the decoded limit is below 1, including when no limit was given.
constexpr int64_t kDefaultLimit = 200;

struct LSArgs {
  std::string path;
  int64_t limit = 0;
};

// A wrongly typed value, such as "limit":"ten", makes decoding fail with tool.invalid_args.
void ReadJson(json::ObjectReader& r, LSArgs& out) {
  r.Get("path", out.path);
  r.Get("limit", out.limit);
}

}  // namespace

std::string LSTool::Description() const { return std::string(kDescription); }
std::string LSTool::Name() const { return std::string(kName); }
std::string LSTool::Schema() const { return std::string(kSchema); }

// ls only reads, so it has the read-workspace permission and affects_paths is false. It requires a
// workspace because every path is resolved against root_.
ToolMetadata LSTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionReadWorkspace),
          .requires_workspace = true,
          .affects_paths = false};
}

RunResult LSTool::Run(const ContextPtr& ctx, std::string_view args) {
  LSArgs a;
  // An empty argument text means all defaults.
  if (!args.empty()) {
    if (auto failed = internal::DecodeToolArgs(ctx, args, a, kFailed)) return *failed;
  } else if (ctx != nullptr) {
    // The decoder is not run for empty arguments, so cancellation is checked here instead. A
    // cancelled context fails with context.canceled before any disk access.
    if (auto err = ctx->Err()) return internal::ToolFailure(kFailed, "context.canceled", *err);
  }
  // Example: 0 or -3 becomes 200, while 5000 stays 5000 and simply returns every entry when the
  // folder holds fewer.
  const int64_t limit = a.limit < 1 ? kDefaultLimit : a.limit;
  const nlohmann::json path_detail = {{"path", a.path}};

  // Resolve keeps the path inside root_: "../outside" fails here with path.resolve_failed, and an
  // empty path means the root itself.
  auto resolved = Resolve(root_, a.path);
  if (!resolved)
    return internal::ToolFailure(kFailed, "path.resolve_failed", resolved.error(), path_detail);
  // A path naming a regular file fails here with path.read_failed. The sorted order keeps results
  // stable between calls, with ".git" listed before "b.txt".
  auto entries = ReadFolderSorted(*resolved);
  if (!entries)
    return internal::ToolFailure(kFailed, "path.read_failed", entries.error(), path_detail);

  // Counts every entry in the folder, not only the listed ones, so total_count can exceed
  // returned_count.
  const auto total = static_cast<int64_t>(entries->size());
  nlohmann::json listed = nlohmann::json::array();
  for (const FolderEntry& entry : *entries) {
    // The loop stops before the lstat, so entries past the limit are never stat'ed and cannot fail
    // the call.
    if (static_cast<int64_t>(listed.size()) >= limit) break;
    // A separator is added only when the resolved folder does not already end in '/', so a root of
    // "/" gives "/name" rather than "//name".
    auto info = internal::Lstat(*resolved + (resolved->ends_with('/') ? "" : "/") + entry.name);
    if (!info) {
      return internal::ToolFailure(kFailed, "path.stat_failed", info.error(),
                                   {{"path", a.path}, {"entry", entry.name}});
    }
    // The directory test reads the folder entry's type, and the symlink test reads the lstat mode
    // of the entry itself. A link to a folder is therefore listed as "symlink", and its size is
    // that of the link, not of its target.
    std::string type = S_ISDIR(entry.type) ? "dir" : S_ISLNK(info->st_mode) ? "symlink" : "file";
    listed.push_back({{"name", entry.name},
                      {"type", std::move(type)},
                      {"size", static_cast<int64_t>(info->st_size)}});
  }
  // Example: 250 entries with limit 200 give truncated true; with limit 250 or more it is false.
  // has_more always carries the same value.
  const bool truncated = limit < total;
  const auto returned = static_cast<int64_t>(listed.size());
  nlohmann::json data = {{"path", a.path},
                         {"entries", std::move(listed)},
                         {"truncated", truncated},
                         {"has_more", truncated},
                         {"returned_count", returned},
                         {"total_count", total},
                         {"next_page_hint", truncated ? std::string(kHint) : std::string()}};
  // Only the emptiness test trims. A non-blank path is echoed exactly as given, so " d " keeps its
  // spaces in the summary.
  const std::string where = text::TrimSpace(a.path).empty() ? std::string(".") : a.path;
  // The truncation flag goes into the envelope as well as into the data record.
  return {SuccessTruncated("listed " + std::to_string(returned) + " entries in " + where, data,
                           truncated),
          std::nullopt};
}

}  // namespace orvello::tools::builtin
