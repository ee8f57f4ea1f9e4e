/*
 * Replaces exact text in one existing workspace file on behalf of a tool call. The arguments are
 * decoded, and the call is refused at once if old is empty or equals new. The path is then
 * resolved and opened beneath the workspace root, checked with stat, read up to a byte limit, and
 * the occurrence count is tested against replace_all and expected_replacements. Every occurrence
 * is then replaced and the file is rewritten with its permission bits kept; the result reports the
 * count and the line range each match had before the edit. CountOccurrences, ReplacementRanges and
 * ReplaceAll all scan left to right without overlap, so their counts agree.
 */
#include "tools/builtin/edit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "tools/builtin/beneath.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/sandbox.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kName = "edit";
constexpr std::string_view kDescription =
    "Replace exact text in an existing workspace file. Use this after reading the file when the "
    "old text is unique or the expected replacement count is known.";
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("path":{"type":"string","description":"Workspace-relative path to the existing file to edit."},)"
    R"("old":{"type":"string","description":"Exact text to replace from the file you read. Include enough surrounding context to make it unique when replace_all is false."},)"
    R"("new":{"type":"string","description":"Replacement text. Must differ from old and preserve intended indentation/formatting."},)"
    R"("replace_all":{"type":"boolean","description":"Replace all occurrences. Defaults to false; use only for deliberate repeated edits."},)"
    R"("expected_replacements":{"type":"integer","minimum":1,"description":"Fail unless exactly this many replacements are made. Use this for deliberate repeated edits."})"
    R"(},"required":["path","old","new"],"additionalProperties":false})";
constexpr std::string_view kFailed = "edit failed";
// Shared with apply_patch through the header constant: 4 MiB, or 4194304 bytes. A file of exactly
// this size is still edited, and one byte more is refused.
constexpr int64_t kEditLimit = kEditFileLimit;

struct EditArgs {
  std::string path;
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
  // Zero means not given; Run treats any value below 1 the same way, so only a positive count is
  // ever enforced.
  int64_t expected_replacements = 0;
};

// A missing "old" key leaves old_text empty, which Run then refuses as edit.old_string_empty.
void ReadJson(json::ObjectReader& r, EditArgs& out) {
  r.Get("path", out.path);
  r.Get("old", out.old_text);
  r.Get("new", out.new_text);
  r.Get("replace_all", out.replace_all);
  r.Get("expected_replacements", out.expected_replacements);
}

// Only the path is decoded here, so Classify can describe a call even when the edit arguments are
// incomplete.
struct PathArg {
  std::string path;
};

void ReadJson(json::ObjectReader& r, PathArg& out) { r.Get("path", out.path); }

// Occurrences counted left to right without overlap; old is not empty.
int64_t CountOccurrences(std::string_view text, std::string_view old) {
  // For text "aaaa" and old "aa" the scan finds offsets 0 and 2, so n is 2. An empty old would
  // never advance the position, which is why Run refuses it first.
  int64_t n = 0;
  for (size_t at = text.find(old); at != std::string_view::npos;
       at = text.find(old, at + old.size())) {
    ++n;
  }
  return n;
}

// The line ranges, in the text before the edit, of the first n occurrences.
nlohmann::json ReplacementRanges(std::string_view text, std::string_view old, int64_t n) {
  nlohmann::json ranges = nlohmann::json::array();
  // end_line is start_line plus the newlines inside old, so a one-line old gives equal start and
  // end lines.
  const int64_t old_lines = std::count(old.begin(), old.end(), '\n');
  int64_t line = 1;
  size_t counted_to = 0;
  size_t at = text.find(old);
  for (int64_t i = 0; i < n && at != std::string_view::npos; ++i) {
    line += std::count(text.begin() + counted_to, text.begin() + at, '\n');
    counted_to = at;
    ranges.push_back({{"start_line", line}, {"end_line", line + old_lines}});
    at = text.find(old, at + old.size());
  }
  return ranges;
}

// The text from the line before the first occurrence's line to the line after the one where
// it ends, so the model sees enough to widen its old text.
std::string FirstMatchSnippet(std::string_view text, std::string_view old) {
  size_t at = text.find(old);
  if (at == std::string_view::npos) return "";
  size_t start = 0;
  // line_start is the newline that ends the line before the match. When the match is on the first
  // line this is npos, and start stays 0.
  size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
  if (at > 0 && line_start != std::string_view::npos) {
    // Steps back one more newline so the snippet begins at the start of the preceding line.
    size_t prev = line_start == 0 ? std::string_view::npos : text.rfind('\n', line_start - 1);
    start = prev == std::string_view::npos ? 0 : prev + 1;
  }
  size_t end = text.size();
  // The search starts after the match, so if old ends with a newline the snippet reaches one line
  // further. For old "dup\n" in "c dup\nd\ne\n" it runs through "e".
  size_t first_nl = text.find('\n', at + old.size());
  if (first_nl != std::string_view::npos) {
    size_t second_nl = text.find('\n', first_nl + 1);
    if (second_nl != std::string_view::npos) end = second_nl;
  }
  std::string snippet(text.substr(start, end - start));
  // When no second newline follows, end is the end of the text, so a final newline is trimmed and
  // the snippet ends on a line's content.
  if (snippet.ends_with('\n')) snippet.pop_back();
  return snippet;
}

std::string ReplaceAll(std::string_view text, std::string_view old, std::string_view repl) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  // Uses the same non-overlapping steps as CountOccurrences, so the number of substitutions equals
  // the count Run checked.
  for (size_t at = text.find(old); at != std::string_view::npos; at = text.find(old, from)) {
    out.append(text.substr(from, at - from));
    out.append(repl);
    from = at + old.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string EditTool::Description() const { return std::string(kDescription); }
std::string EditTool::Name() const { return std::string(kName); }
std::string EditTool::Schema() const { return std::string(kSchema); }

// Declares a workspace-write permission and marks the tool as needing a workspace and touching
// paths.
ToolMetadata EditTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionWriteWorkspace),
          .requires_workspace = true,
          .affects_paths = true};
}

PermissionAssessment EditTool::Classify(std::string_view args) const {
  PathArg a;
  // A malformed argument string still yields an assessment, with the path cleared, giving the
  // summary "edit ".
  if (!DecodeArgs(args, a)) a.path.clear();
  return {.permission_class = PermissionClass(kPermissionWriteWorkspace),
          .reason = "edit workspace file",
          .affected_paths = internal::NonEmptyPaths({a.path}),
          .confirm = true,
          .summary = "edit " + a.path};
}

RunResult EditTool::Run(const ContextPtr& ctx, std::string_view args) {
  EditArgs a;
  // Type errors in the arguments, such as a string for replace_all, end here as tool.invalid_args.
  if (auto failed = internal::DecodeToolArgs(ctx, args, a, kFailed)) return *failed;
  // This check and the next come before any path work, so even a missing or escaping path reports
  // them first.
  if (a.old_text.empty()) {
    return internal::ToolFailure(kFailed, "edit.old_string_empty", Error("old must not be empty"));
  }
  if (a.old_text == a.new_text) {
    return internal::ToolFailure(kFailed, "edit.old_string_same_as_new",
                                 Error("old and new must differ"));
  }
  const nlohmann::json path_detail = {{"path", a.path}};

  // Resolve maps the relative path against root_. A path leading outside the root, directly or
  // through a link, fails here as path.resolve_failed.
  auto resolved = Resolve(root_, a.path);
  if (!resolved) {
    return internal::ToolFailure(kFailed, "path.resolve_failed", resolved.error(), path_detail);
  }
  // Everything after Resolve happens beneath the root, so a link swapped in since cannot lead
  // the edit outside.
  auto workspace = internal::WorkspaceRoot::Open(root_);
  if (!workspace) {
    return internal::ToolFailure(kFailed, "path.resolve_failed", workspace.error(), path_detail);
  }
  auto entry = workspace->Entry(*resolved);
  if (!entry) {
    return internal::ToolFailure(kFailed, "path.resolve_failed", entry.error(), path_detail);
  }
  // A missing file fails here as path.stat_failed, so edit never creates files.
  auto st = entry->Stat();
  if (!st) return internal::ToolFailure(kFailed, "path.stat_failed", st.error(), path_detail);
  if (S_ISDIR(st->st_mode)) {
    return internal::ToolFailure(kFailed, "path.is_directory", Error("path is a directory"),
                                 path_detail);
  }
  // Checked against the stat size first, so an oversized file is refused without being read.
  if (st->st_size > kEditLimit) {
    return internal::ToolFailure(
        kFailed, "edit.file_too_large",
        Error("file exceeds " + std::to_string(kEditLimit) +
              " byte edit limit; use apply_patch or a smaller file"),
        {{"path", a.path}, {"size", static_cast<int64_t>(st->st_size)}, {"limit", kEditLimit}});
  }
  // Reading is capped again at the limit. A file that grew after the stat is still refused as too
  // large, though it reports the size the stat saw. A FIFO fails here and surfaces as
  // path.read_failed.
  auto text = entry->ReadRegular(kEditLimit);
  if (!text && Is(text.error(), internal::kFileTooLarge)) {
    return internal::ToolFailure(
        kFailed, "edit.file_too_large",
        Error("file exceeds " + std::to_string(kEditLimit) +
              " byte edit limit; use apply_patch or a smaller file"),
        {{"path", a.path}, {"size", static_cast<int64_t>(st->st_size)}, {"limit", kEditLimit}});
  }
  if (!text) return internal::ToolFailure(kFailed, "path.read_failed", text.error(), path_detail);

  // Counts on the bytes as read, with no line-ending normalization, so LF old text never matches a
  // CRLF file.
  const int64_t count = CountOccurrences(*text, a.old_text);
  if (count == 0) {
    return internal::ToolFailure(
        kFailed, "edit.old_string_not_found",
        Error("old text was not found; check that the file content is current, verify CRLF/LF "
              "line endings, and read the target range before editing again"),
        path_detail);
  }
  // With three matches and no count given, replace_all false fails as not unique and replace_all
  // true passes. Passing expected_replacements 2 fails as a mismatch even with replace_all true,
  // while 3 passes.
  const bool count_given = a.expected_replacements >= 1;
  if (!count_given && !a.replace_all && count != 1) {
    return internal::ToolFailure(
        kFailed, "edit.old_string_not_unique",
        Error("old text occurs " + std::to_string(count) + " times, want exactly 1"),
        {{"path", a.path},
         {"occurrences", count},
         {"first_match_snippet", FirstMatchSnippet(*text, a.old_text)}});
  }
  // A given count also overrides uniqueness: a single match with expected_replacements 2 fails.
  if (count_given && count != a.expected_replacements) {
    return internal::ToolFailure(
        kFailed, "edit.expected_replacements_mismatch",
        Error("old text occurs " + std::to_string(count) + " times, want exactly " +
              std::to_string(a.expected_replacements)),
        {{"path", a.path}, {"occurrences", count}, {"expected", a.expected_replacements}});
  }

  // Ranges are taken from the text before replacement, so they show where old stood, not where new
  // now sits.
  nlohmann::json ranges = ReplacementRanges(*text, a.old_text, count);
  // All occurrences are replaced whichever rule passed, since each passing path has either one
  // match or an accepted count.
  std::string updated = ReplaceAll(*text, a.old_text, a.new_text);
  // Masking with 0777 keeps the permission bits, so an 0750 script stays executable; mode bits
  // above 0777 are not passed on.
  if (Status w = entry->Replace(updated, st->st_mode & 0777); !w) {
    return internal::ToolFailure(kFailed, "edit.write_failed", w.error(), path_detail);
  }
  nlohmann::json data = {
      {"path", a.path}, {"replacements", count}, {"changed_ranges", std::move(ranges)}};
  return {Success("edited " + a.path, data), std::nullopt};
}

}  // namespace orvello::tools::builtin
