/*
 * Creates or fully replaces one file inside the workspace root. Classify decodes only the path, to
 * describe the call for a permission prompt. Run decodes all arguments, checks if_exists, resolves
 * the path, opens the root and gets the entry beneath it. It then stats the entry, refuses an
 * existing target under "fail", optionally creates missing parent folders, and replaces the
 * content with mode 0644. The result reports whether the file was created or overwritten and how
 * many bytes were written.
 */
#include "tools/builtin/write.h"

#include <optional>

#include "base/syserr.h"
#include "tools/builtin/beneath.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/sandbox.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kName = "write";
constexpr std::string_view kDescription =
    "Create a new workspace file or deliberately replace an entire file. Prefer apply_patch or "
    "edit for existing source changes; use overwrite only for intentional full rewrites.";
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("path":{"type":"string","description":"Workspace-relative path to create or fully rewrite."},)"
    R"("content":{"type":"string","description":"Complete file contents to write; do not use this for small edits to an existing file."},)"
    R"("if_exists":{"type":"string","enum":["fail","overwrite"],"description":"Defaults to fail. Use overwrite only when replacing the entire existing file is intentional."},)"
    R"("create_parent_dirs":{"type":"boolean","description":"Create missing parent directories. Defaults to true."})"
    R"(},"required":["path","content"],"additionalProperties":false})";
constexpr std::string_view kFailed = "write failed";
constexpr mode_t kFileMode = 0644;

struct WriteArgs {
  std::string path;
  std::string content;
  std::string if_exists;
  // Optional so that a missing or null value both fall back to true.
  std::optional<bool> create_parent_dirs;
};

void ReadJson(json::ObjectReader& r, WriteArgs& out) {
  r.Get("path", out.path);
  r.Get("content", out.content);
  r.Get("if_exists", out.if_exists);
  r.Get("create_parent_dirs", out.create_parent_dirs);
}

// Classify decodes only this field, so a bad "content" or other member cannot hide the path from
// the permission prompt.
struct PathArg {
  std::string path;
};

void ReadJson(json::ObjectReader& r, PathArg& out) { r.Get("path", out.path); }

}  // namespace

std::string WriteTool::Description() const { return std::string(kDescription); }
std::string WriteTool::Name() const { return std::string(kName); }
std::string WriteTool::Schema() const { return std::string(kSchema); }

ToolMetadata WriteTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionWriteWorkspace),
          .requires_workspace = true,
          .affects_paths = true};
}

PermissionAssessment WriteTool::Classify(std::string_view args) const {
  PathArg a;
  // If decoding fails, the path is cleared. NonEmptyPaths then gives no affected paths and the
  // summary reads "write ".
  if (!DecodeArgs(args, a)) a.path.clear();
  return {.permission_class = PermissionClass(kPermissionWriteWorkspace),
          .reason = "write workspace file",
          .affected_paths = internal::NonEmptyPaths({a.path}),
          .confirm = true,
          .summary = "write " + a.path};
}

RunResult WriteTool::Run(const ContextPtr& ctx, std::string_view args) {
  WriteArgs a;
  if (auto failed = internal::DecodeToolArgs(ctx, args, a, kFailed)) return *failed;
  // An empty or missing value means "fail". The comparison is case-sensitive, so "Overwrite" is
  // rejected. This check runs before the path is looked at, so its error wins over a bad path.
  std::string mode = a.if_exists.empty() ? "fail" : a.if_exists;
  if (mode != "fail" && mode != "overwrite") {
    return internal::ToolFailure(kFailed, "write.invalid_if_exists",
                                 Error("if_exists must be fail or overwrite"),
                                 {{"if_exists", a.if_exists}});
  }
  const nlohmann::json path_detail = {{"path", a.path}};

  // Failures in Resolve, in Open and in Entry all report path.resolve_failed. The tests show this
  // covers "../" escapes, links leading outside the root, and a regular file where a parent folder
  // should be.
  auto resolved = Resolve(root_, a.path);
  if (!resolved) {
    return internal::ToolFailure(kFailed, "path.resolve_failed", resolved.error(), path_detail);
  }
  // Everything after Resolve happens beneath the root, so a link swapped in since cannot lead
  // the write outside.
  auto workspace = internal::WorkspaceRoot::Open(root_);
  if (!workspace) {
    return internal::ToolFailure(kFailed, "path.resolve_failed", workspace.error(), path_detail);
  }
  auto entry = workspace->Entry(*resolved);
  if (!entry) {
    return internal::ToolFailure(kFailed, "path.resolve_failed", entry.error(), path_detail);
  }
  bool exists = true;
  // Only "does not exist" means the file will be created; any other stat error stops the write.
  if (auto st = entry->Stat(); !st) {
    if (!IsNotExist(st.error())) {
      return internal::ToolFailure(kFailed, "path.stat_failed", st.error(), path_detail);
    }
    exists = false;
  }
  // Anything that stats counts as existing, including a FIFO or a folder, so "fail" refuses them
  // too.
  if (exists && mode == "fail") {
    return internal::ToolFailure(kFailed, "write.file_exists", Error("file already exists"),
                                 path_detail);
  }
  // The entry is fetched again with parent creation on, which makes missing folders (0700 in the
  // tests). If this is turned off, a missing parent only fails later at Replace, as
  // write.write_failed.
  if (a.create_parent_dirs.value_or(true)) {
    entry = workspace->Entry(*resolved, true);
    if (!entry)
      return internal::ToolFailure(kFailed, "write.mkdir_failed", entry.error(), path_detail);
  }
  // The tests show that Replace leaves a link already sitting at the ".tmp" name untouched,
  // replaces a FIFO rather than opening it, and fails when the target is a folder.
  if (Status st = entry->Replace(a.content, kFileMode); !st) {
    return internal::ToolFailure(kFailed, "write.write_failed", st.error(), path_detail);
  }
  nlohmann::json data = {
      {"path", a.path}, {"created", !exists}, {"overwritten", exists}, {"bytes", a.content.size()}};
  return {Success("wrote " + a.path, data), std::nullopt};
}

}  // namespace orvello::tools::builtin
