/*
 * Implements the apply_patch tool, which edits workspace files from a text patch of add, delete,
 * update and move operations. Run parses the text into PatchOp records, then PreparePatchOp turns
 * each in order into changes in one Plan, computing new file contents in memory; because later
 * operations read the planned contents, an update can build on an earlier add or update in the
 * same patch. Unless dry_run is set, ApplyPreparedPatch backs up every touched path, moves deleted
 * files aside, writes the new contents and, on any failure, puts the touched paths back. Classify
 * judges permission from the patch text alone, without touching files.
 */
#include "tools/builtin/apply_patch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "base/syserr.h"
#include "base/text.h"
#include "storage/storage.h"
#include "tools/builtin/beneath.h"
#include "tools/builtin/edit.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/sandbox.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kName = "apply_patch";
constexpr std::string_view kDescription =
    "Apply a focused Orvello-style patch to workspace files. Prefer this for multi-line manual "
    "source edits after reading context; supports add, update, delete, and move with rollback "
    "on write failure.";
// additionalProperties is false, so the schema admits only patch and dry_run.
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("patch":{"type":"string","description":"Patch text using *** Begin Patch / *** End Patch with add, update, delete, or move hunks. Keep hunks focused and anchored in recently read context."},)"
    R"("dry_run":{"type":"boolean","description":"Parse and prepare the patch without writing files; use when checking whether a complex patch would apply."})"
    R"(},"required":["patch"],"additionalProperties":false})";
constexpr std::string_view kFailed = "apply_patch failed";
// Mode given to every file the patch writes, and to a restored file whose recorded permission bits
// were zero.
constexpr mode_t kNewFileMode = 0644;

constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::string_view kEndPatch = "*** End Patch";
constexpr std::string_view kAddFile = "*** Add File: ";
constexpr std::string_view kDeleteFile = "*** Delete File: ";
constexpr std::string_view kUpdateFile = "*** Update File: ";
constexpr std::string_view kMoveTo = "*** Move to: ";
constexpr std::string_view kEndOfFile = "*** End of File";

struct ApplyPatchArgs {
  std::string patch;
  bool dry_run = false;
};

// These ReadJson overloads are what the argument decoders use to fill the structs by field name.
void ReadJson(json::ObjectReader& r, ApplyPatchArgs& out) {
  r.Get("patch", out.patch);
  r.Get("dry_run", out.dry_run);
}

// Classify reads only the patch text, so it needs no dry_run field.
struct PatchArg {
  std::string patch;
};

void ReadJson(json::ObjectReader& r, PatchArg& out) { r.Get("patch", out.patch); }

// For "add", lines holds file lines with the leading '+' removed; for "update", lines holds the
// raw body including "@@" and "*** End of File" lines, later parsed by ParseHunks; move_to is set
// only for updates.
struct PatchOp {
  std::string kind;  // "add", "delete" or "update"
  std::string path;
  std::string move_to;
  std::vector<std::string> lines;
};

// A final newline yields a final empty string: "a\nb\n" gives {"a", "b", ""}, and empty input
// gives {""}.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// CRLF pairs are folded to LF first, while a lone CR is kept. Begin and End markers and blank
// lines between operations are skipped, so the markers are not required. Nothing is read or
// written here; every error fails the whole patch before any file is touched.
Result<std::vector<PatchOp>> ParsePatch(std::string_view patch) {
  std::string normalized;
  normalized.reserve(patch.size());
  for (size_t i = 0; i < patch.size(); ++i) {
    if (patch[i] == '\r' && i + 1 < patch.size() && patch[i + 1] == '\n') continue;
    normalized.push_back(patch[i]);
  }
  const std::vector<std::string> lines = SplitLines(normalized);
  std::vector<PatchOp> ops;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& line = lines[i];
    // Skipping empty lines here also absorbs the trailing empty string SplitLines produces.
    if (line == kBeginPatch || line.empty() || line == kEndPatch) {
      ++i;
    } else if (line.starts_with(kAddFile)) {
      PatchOp op;
      op.kind = "add";
      op.path = Trimmed(std::string_view(line).substr(kAddFile.size()));
      // An add body ends at any line beginning "*** "; body lines not starting with '+' are
      // dropped.
      for (++i; i < lines.size() && !lines[i].starts_with("*** "); ++i) {
        if (lines[i].starts_with('+')) op.lines.push_back(lines[i].substr(1));
      }
      ops.push_back(std::move(op));
    } else if (line.starts_with(kDeleteFile)) {
      PatchOp op;
      op.kind = "delete";
      op.path = Trimmed(std::string_view(line).substr(kDeleteFile.size()));
      ops.push_back(std::move(op));
      ++i;
    } else if (line.starts_with(kUpdateFile)) {
      PatchOp op;
      op.kind = "update";
      op.path = Trimmed(std::string_view(line).substr(kUpdateFile.size()));
      // An update body ends only at another operation header or the end marker, so blank context
      // lines, "@@" and "*** End of File" stay inside it.
      for (++i; i < lines.size(); ++i) {
        const std::string& body = lines[i];
        if (body.starts_with(kUpdateFile) || body.starts_with(kAddFile) ||
            body.starts_with(kDeleteFile) || body == kEndPatch) {
          break;
        }
        if (body.starts_with(kMoveTo)) {
          // A Move to line may sit anywhere in the body; if several appear, the last one wins.
          op.move_to = Trimmed(std::string_view(body).substr(kMoveTo.size()));
        } else {
          op.lines.push_back(body);
        }
      }
      ops.push_back(std::move(op));
    } else {
      return Fail("unexpected patch line " + text::Quote(line));
    }
  }
  if (ops.empty()) return Fail("patch contains no file operations");
  for (const PatchOp& op : ops) {
    if (op.path.empty()) return Fail("patch operation missing path");
  }
  return ops;
}

struct Hunk {
  std::string old_text;
  std::string new_text;
  int64_t added = 0;
  int64_t deleted = 0;
};

// Lines are grouped at "@@" markers; a new group starts only when the current one has lines, so
// leading or repeated markers add no empty hunks. Each kept line gets a newline. Example: {"@@", "
// a", "-b", "+c"} gives old "a\nb\n", new "a\nc\n", one added and one deleted. An empty line
// counts as a blank context line, and lines with any other first character are ignored.
std::vector<Hunk> ParseHunks(const std::vector<std::string>& body) {
  std::vector<std::vector<const std::string*>> groups(1);
  for (const std::string& line : body) {
    if (line.starts_with("@@")) {
      if (!groups.back().empty()) groups.emplace_back();
      continue;
    }
    // The end-of-file marker is dropped and does not anchor the hunk to the end of the file.
    if (line == kEndOfFile) continue;
    groups.back().push_back(&line);
  }
  std::vector<Hunk> hunks;
  for (const auto& group : groups) {
    if (group.empty()) continue;
    Hunk h;
    for (const std::string* line : group) {
      if (line->empty()) {
        h.old_text += '\n';
        h.new_text += '\n';
      } else if (line->front() == ' ') {
        h.old_text.append(*line, 1).push_back('\n');
        h.new_text.append(*line, 1).push_back('\n');
      } else if (line->front() == '+') {
        h.new_text.append(*line, 1).push_back('\n');
        ++h.added;
      } else if (line->front() == '-') {
        h.old_text.append(*line, 1).push_back('\n');
        ++h.deleted;
      }
    }
    hunks.push_back(std::move(h));
  }
  return hunks;
}

// Scanning resumes after each match, so "aa" occurs once in "aaa". With an empty needle only empty
// text counts 1: RuneCount("") + 1 = 1, while "ab" counts 3.
int64_t CountNonOverlapping(std::string_view text, std::string_view needle) {
  // An empty needle matches before every character and at the end.
  if (needle.empty()) return static_cast<int64_t>(text::RuneCount(text)) + 1;
  int64_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

struct Applied {
  std::string text;
  int64_t added = 0;
  int64_t deleted = 0;
};

// Hunks are located by their exact old text, which must occur exactly once.
Result<Applied> ApplyPatchLines(std::string text, const std::vector<std::string>& body) {
  Applied out;
  for (const Hunk& h : ParseHunks(body)) {
    if (h.old_text.empty() && h.new_text.empty()) continue;
    int64_t n = CountNonOverlapping(text, h.old_text);
    if (n != 1) {
      return Fail("hunk old text occurs " + std::to_string(n) + " times, want exactly 1");
    }
    // The count above guarantees this first match is the only one.
    size_t at = text.find(h.old_text);
    text.replace(at, h.old_text.size(), h.new_text);
    out.added += h.added;
    out.deleted += h.deleted;
  }
  out.text = std::move(text);
  return out;
}

// The changes to make, keyed by resolved path. A path may be both deleted and written; the
// deletion comes first.
struct Plan {
  std::map<std::string, std::string> contents;
  std::set<std::string> deletions;
};

// Every line gets a newline, so a non-empty added file ends with one; an add with no '+' lines
// writes an empty file.
std::string AddedFileContent(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// The current text of a file an update names, read beneath the root and no larger than an
// edit may be.
Result<std::string> ReadForUpdate(const internal::WorkspaceRoot& root, const std::string& path,
                                  const std::string& shown) {
  auto entry = root.Entry(path);
  if (!entry) return Fail(entry.error());
  auto text = entry->ReadRegular(kEditFileLimit);
  if (!text && Is(text.error(), internal::kFileTooLarge)) {
    return Fail("file exceeds " + std::to_string(kEditFileLimit) + " byte edit limit: " + shown);
  }
  return text;
}

// Returns the per-file summary reported to the caller and records the change in plan. Planned
// content takes precedence over disk, so an update after an add or update of the same path in this
// patch edits that result.
Result<nlohmann::json> PreparePatchOp(const internal::WorkspaceRoot& root, const PatchOp& op,
                                      Plan& plan) {
  auto path = Resolve(root.path(), op.path);
  if (!path) return std::unexpected(path.error());
  if (op.kind == "add") {
    // Existence is checked on disk only.
    if (internal::Stat(*path)) return Fail("file already exists: " + op.path);
    plan.contents[*path] = AddedFileContent(op.lines);
    return nlohmann::json{{"path", op.path},
                          {"operation", "add"},
                          {"added_lines", op.lines.size()},
                          {"deleted_lines", 0}};
  }
  // A delete erases content planned for the path, so a later add or move target is what survives;
  // delete reports zero counted lines because the file is never read.
  if (op.kind == "delete") {
    plan.deletions.insert(*path);
    plan.contents.erase(*path);
    return nlohmann::json{
        {"path", op.path}, {"operation", "delete"}, {"added_lines", 0}, {"deleted_lines", 0}};
  }
  std::string source;
  if (auto planned = plan.contents.find(*path); planned != plan.contents.end()) {
    source = planned->second;
  } else {
    auto read = ReadForUpdate(root, *path, op.path);
    if (!read) return std::unexpected(read.error());
    source = std::move(*read);
  }
  auto applied = ApplyPatchLines(std::move(source), op.lines);
  if (!applied) return std::unexpected(applied.error());
  if (op.move_to.empty()) {
    plan.contents[*path] = std::move(applied->text);
    return nlohmann::json{{"path", op.path},
                          {"operation", "update"},
                          {"added_lines", applied->added},
                          {"deleted_lines", applied->deleted}};
  }
  auto target = Resolve(root.path(), op.move_to);
  if (!target) return std::unexpected(target.error());
  // A target the plan already writes or deletes is allowed; otherwise Stat must report that it
  // does not exist, and any other Stat error is returned.
  if (!plan.contents.contains(*target) && !plan.deletions.contains(*target)) {
    auto st = internal::Stat(*target);
    if (st) return Fail("move target already exists: " + op.move_to);
    if (!IsNotExist(st.error())) return std::unexpected(st.error());
  }
  // A move deletes the source and writes the edited text at the target, and the summary names the
  // target.
  plan.deletions.insert(*path);
  plan.contents.erase(*path);
  plan.contents[*target] = std::move(applied->text);
  return nlohmann::json{{"path", op.move_to},
                        {"operation", "move"},
                        {"added_lines", applied->added},
                        {"deleted_lines", applied->deleted}};
}

// How a touched path is put back. A deleted file is kept under a hidden name beside it until
// the patch has gone through (renamed, never read: it may be of any size); an updated file's
// old text is held in memory (it is no larger than an edit may be).
struct FileBackup {
  bool existed = false;
  bool deleted = false;  // the patch deletes it (its text is not held)
  std::string moved_to;  // the hidden name of a deleted file, once it is moved
  std::string data;
  mode_t perm = 0;
};

// The path of `name` in the folder of `path`.
std::string Sibling(const std::string& path, const std::string& name) {
  std::string dir = internal::Dir(path);
  // Without the "/" case a file at the root would get the path "//name".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Puts every touched path back as it was; what cannot be restored stays as it is.
void RollbackPreparedPatch(const internal::WorkspaceRoot& root,
                           const std::map<std::string, FileBackup>& backups) {
  for (const auto& [path, backup] : backups) {
    auto entry = root.Entry(path, backup.existed);
    if (!entry) continue;
    if (!backup.moved_to.empty()) {
      (void)entry->MoveFrom(backup.moved_to);  // errors while restoring are ignored
    } else if (backup.deleted && backup.existed) {
      // Not moved yet: still in its place.
    } else if (backup.existed) {
      (void)entry->Replace(backup.data, backup.perm != 0 ? backup.perm : kNewFileMode);
    } else {
      (void)entry->Remove();
    }
  }
}

// Runs in phases: back up every touched path, move deleted files to hidden names, write new
// contents, then remove the hidden copies. Failures in the backup phase return before anything
// changes, so no rollback is needed; failures while moving or writing roll back. Deleting a path
// that does not exist is a silent no-op.
Status ApplyPreparedPatch(const internal::WorkspaceRoot& root, const Plan& plan) {
  std::set<std::string> paths = plan.deletions;
  for (const auto& [path, content] : plan.contents) paths.insert(path);

  std::map<std::string, FileBackup> backups;
  for (const std::string& path : paths) {
    FileBackup backup;
    auto entry = root.Entry(path);
    if (!entry) return std::unexpected(entry.error());
    auto st = entry->Stat();
    if (!st) {
      if (!IsNotExist(st.error())) return std::unexpected(st.error());
    } else {
      backup.existed = true;
      backup.perm = st->st_mode & 0777;
      backup.deleted = plan.deletions.contains(path);
      if (!backup.deleted) {
        // An existing file the plan overwrites but that exceeds the edit limit stops the apply
        // here, before any change.
        auto data = ReadForUpdate(root, path, path);
        if (!data) return std::unexpected(data.error());
        backup.data = std::move(*data);
      }
    }
    backups.emplace(path, std::move(backup));
  }

  auto fail = [&](Error err) -> Status {
    RollbackPreparedPatch(root, backups);
    return Fail(std::move(err));
  };
  for (const std::string& path : plan.deletions) {
    FileBackup& backup = backups[path];
    if (!backup.existed) continue;
    auto entry = root.Entry(path);
    if (!entry) return fail(Wrap(entry.error(), "delete " + path));
    // The hidden name is a bare file name; the cleanup below resolves it in the deleted file's
    // folder through Sibling.
    std::string hidden = storage::UniqueTempName(internal::Base(path), ".bak");
    if (Status st = entry->MoveTo(hidden); !st) return fail(Wrap(st.error(), "delete " + path));
    backup.moved_to = std::move(hidden);
  }
  for (const auto& [path, content] : plan.contents) {
    auto entry = root.Entry(path, true);
    // Errors from this lookup are reported as a failed mkdir of the file's folder.
    if (!entry) return fail(Wrap(entry.error(), "mkdir " + internal::Dir(path)));
    if (Status st = entry->Replace(content, kNewFileMode); !st) {
      return fail(Wrap(st.error(), "write " + path));
    }
  }
  // Done: the deleted files go for good.
  for (const auto& [path, backup] : backups) {
    if (backup.moved_to.empty()) continue;
    // A hidden copy that cannot be removed now only takes room; the patch itself went through.
    if (auto moved = root.Entry(Sibling(path, backup.moved_to))) (void)moved->Remove();
  }
  return Ok();
}

// The paths a patch names, in the order of the text, duplicates kept.
std::vector<std::string> PatchAffectedPaths(std::string_view patch) {
  std::vector<std::string> paths;
  for (const std::string& line : SplitLines(patch)) {
    for (std::string_view prefix : {kAddFile, kUpdateFile, kDeleteFile, kMoveTo}) {
      if (line.starts_with(prefix)) {
        paths.push_back(Trimmed(std::string_view(line).substr(prefix.size())));
        break;
      }
    }
  }
  return paths;
}

}  // namespace

std::string ApplyPatchTool::Description() const { return std::string(kDescription); }
std::string ApplyPatchTool::Name() const { return std::string(kName); }
std::string ApplyPatchTool::Schema() const { return std::string(kSchema); }

ToolMetadata ApplyPatchTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionWriteWorkspace),
          .requires_workspace = true,
          .affects_paths = true};
}

// Undecodable arguments leave the patch empty: write-workspace class and no paths. Only the
// presence of the delete header raises the class to destructive; confirmation is always requested.
PermissionAssessment ApplyPatchTool::Classify(std::string_view args) const {
  PatchArg a;
  if (!DecodeArgs(args, a)) a.patch.clear();
  const bool deletes = a.patch.find("*** Delete File:") != std::string::npos;
  return {.permission_class =
              PermissionClass(deletes ? kPermissionDestructive : kPermissionWriteWorkspace),
          .reason = "apply workspace patch",
          .affected_paths = PatchAffectedPaths(a.patch),
          .confirm = true,
          .summary = "apply patch"};
}

// Parse errors report patch.parse_failed, a failure to open the root or prepare an operation
// reports patch.hunk_failed, and a write failure reports patch.apply_failed. A dry run still reads
// files and matches every hunk, so it fails exactly where a real run would before writing.
RunResult ApplyPatchTool::Run(const ContextPtr& ctx, std::string_view args) {
  ApplyPatchArgs a;
  if (auto failed = internal::DecodeToolArgs(ctx, args, a, kFailed)) return *failed;
  auto ops = ParsePatch(a.patch);
  if (!ops) return internal::ToolFailure(kFailed, "patch.parse_failed", ops.error());

  // Everything after Resolve happens beneath the root, so a link swapped in since cannot lead
  // the patch outside.
  auto root = internal::WorkspaceRoot::Open(root_);
  if (!root) return internal::ToolFailure(kFailed, "patch.hunk_failed", root.error());
  Plan plan;
  nlohmann::json files = nlohmann::json::array();
  for (const PatchOp& op : *ops) {
    auto entry = PreparePatchOp(*root, op, plan);
    if (!entry) {
      return internal::ToolFailure(kFailed, "patch.hunk_failed", entry.error(),
                                   {{"path", op.path}});
    }
    files.push_back(std::move(*entry));
  }
  if (!a.dry_run) {
    if (Status st = ApplyPreparedPatch(*root, plan); !st) {
      return internal::ToolFailure(kFailed, "patch.apply_failed", st.error());
    }
  }
  nlohmann::json data = {{"atomic", true}, {"dry_run", a.dry_run}, {"files", std::move(files)}};
  // The count is the number of operations, so two operations on one file count as two.
  return {Success("applied patch to " + std::to_string(ops->size()) + " files", data),
          std::nullopt};
}

}  // namespace orvello::tools::builtin
