#include <algorithm>
#include <cstdint>
#include <optional>

#include "tools/builtin/glob.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/ls.h"
#include "tools/builtin/sandbox.h"
#include "tools/builtin/walker.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kName = "find";
constexpr std::string_view kDescription =
    "Discover and locate files or directories by path/name glob. Honors .gitignore and skips "
    "common dependency/build/binary outputs; use grep instead when you need to search file "
    "contents.";
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("path":{"type":"string","description":"Workspace-relative directory to search. Defaults to the workspace root when empty. .gitignore and built-in dependency/build/binary exclusions are honored."},)"
    R"("pattern":{"type":"string","description":"Glob pattern matched against each entry name or workspace-relative path. Defaults to *; use this for file/path discovery, not content search."},)"
    R"("type":{"type":"string","enum":["file","dir","any"],"description":"Kind of entry to return. Defaults to file."},)"
    R"("limit":{"type":"integer","minimum":1,"description":"Maximum matches to return. Defaults to 200; narrow broad searches with path or pattern."},)"
    R"("include_hidden":{"type":"boolean","description":"Include hidden files and directories when true. Built-in dependency/build/binary exclusions still apply."})"
    R"(},"additionalProperties":false})";
constexpr std::string_view kFailed = "find failed";
constexpr std::string_view kHint =
    "Search a narrower path or pattern, or increase limit up to the runtime cap.";
constexpr int64_t kDefaultLimit = 200;

struct FindArgs {
  std::string path;
  std::string pattern;
  std::string type;
  int64_t limit = 0;
  std::optional<bool> include_hidden;
};

void ReadJson(json::ObjectReader& r, FindArgs& out) {
  r.Get("path", out.path);
  r.Get("pattern", out.pattern);
  r.Get("type", out.type);
  r.Get("limit", out.limit);
  r.Get("include_hidden", out.include_hidden);
}

struct FoundEntry {
  std::string path;
  bool dir;
};

}  // namespace

std::string FindTool::Description() const { return std::string(kDescription); }
std::string FindTool::Name() const { return std::string(kName); }
std::string FindTool::Schema() const { return std::string(kSchema); }

ToolMetadata FindTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionReadWorkspace),
          .requires_workspace = true,
          .affects_paths = false};
}

RunResult FindTool::Run(const ContextPtr& ctx, std::string_view args) {
  FindArgs a;
  // An empty argument text means all defaults.
  if (!args.empty()) {
    if (auto failed = internal::DecodeToolArgs(ctx, args, a, kFailed)) return *failed;
  } else if (ctx != nullptr) {
    if (auto err = ctx->Err()) return internal::ToolFailure(kFailed, "context.canceled", *err);
  }
  const std::string pattern = a.pattern.empty() ? "*" : a.pattern;
  const std::string type = a.type.empty() ? "file" : a.type;
  if (type != "file" && type != "dir" && type != "any") {
    return internal::ToolFailure(kFailed, "find.invalid_type",
                                 Error("type must be file, dir, or any"), {{"type", a.type}});
  }
  const int64_t limit = a.limit < 1 ? kDefaultLimit : a.limit;
  const bool allow_hidden = a.include_hidden.value_or(allow_hidden_);
  const nlohmann::json path_detail = {{"path", a.path}};

  auto resolved = Resolve(root_, a.path);
  if (!resolved)
    return internal::ToolFailure(kFailed, "path.resolve_failed", resolved.error(), path_detail);

  // A malformed glob is reported when the first entry is judged by it, so an empty folder
  // still answers no matches.
  auto glob = PathGlob::Compile(pattern);
  std::vector<FoundEntry> found;
  bool truncated = false;
  const bool want_files = type != "dir";
  const bool want_dirs = type != "file";
  WalkResult walk = WalkWorkspace(ctx, root_, *resolved, allow_hidden,
                                  [&](const std::string&, const std::string& rel,
                                      const DirEntry& entry, WalkStats& stats) -> Status {
                                    const bool is_dir = entry.IsDir();
                                    if ((is_dir && !want_dirs) || (!is_dir && !want_files))
                                      return Ok();
                                    if (!glob) return Fail(Wrap(glob.error(), "invalid pattern"));
                                    if (glob->Match(entry.Name()) || glob->Match(rel))
                                      found.push_back({rel, is_dir});
                                    if (static_cast<int64_t>(found.size()) >= limit) {
                                      truncated = true;
                                      stats.scan_limit_reached = true;
                                      return Fail(kStopWalk);
                                    }
                                    return Ok();
                                  });
  if (!walk.status)
    return internal::ToolFailure(kFailed, "find.walk_failed", walk.status.error(), path_detail);

  std::sort(found.begin(), found.end(),
            [](const FoundEntry& x, const FoundEntry& y) { return x.path < y.path; });
  truncated = truncated || static_cast<int64_t>(found.size()) >= limit;
  // Written straight as the data record, members in ascending byte order of their keys as
  // in every tool's data.
  const auto returned = static_cast<int64_t>(found.size());
  const WalkStats& stats = walk.stats;
  json::Writer w;
  w.BeginObject()
      .Field("has_more", truncated)
      .Field("ignored_dirs", stats.ignored_dirs)
      .Field("ignored_files", stats.ignored_files)
      .Field("limit", limit)
      .Key("matches");
  if (found.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const FoundEntry& f : found) {
      w.BeginObject().Field("path", f.path).Field("type", f.dir ? "dir" : "file").EndObject();
    }
    w.EndArray();
  }
  w.Field("next_page_hint", truncated ? kHint : std::string_view())
      .Field("returned_matches", returned)
      .Field("scan_limit_reached", stats.scan_limit_reached)
      .Field("scanned_dirs", stats.scanned_dirs)
      .Field("scanned_files", stats.scanned_files)
      .Field("skipped_dirs", stats.skipped_dirs)
      .Field("skipped_files", stats.skipped_files)
      .Field("truncated", truncated)
      .EndObject();
  const Data data = Data::Record(w.Finish());
  return {SuccessTruncated("found " + std::to_string(returned) + " matches", data, truncated),
          std::nullopt};
}

}  // namespace orvello::tools::builtin
