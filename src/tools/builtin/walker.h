// The workspace walker behind the find and grep tools: folders and files below a start path,
// depth first, each folder before its contents, the entries of a folder in ascending byte
// order of their names. It leaves out what .gitignore files (from the start folder down)
// exclude, dependency and build folders, version-control internals, minified scripts, files
// with a binary extension and, unless allowed, hidden paths, and counts what it visited and
// what it left out.
//
// Folders may be read by several threads, but the visitor is called on the calling thread
// alone, in walk order, and everything a caller sees (visits, counts, where a limit stops the
// walk, errors) is exactly what a walk on one thread gives. Reading runs ahead of the visitor by
// a bounded number of folders and ends as soon as the visitor asks the walk to stop. The walk
// opens no file other than a .gitignore.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/builtin/gitignore.h"

namespace orvello::tools::builtin {

struct WalkStats {
  int64_t scanned_files = 0;  // handed to the visitor
  int64_t scanned_dirs = 0;   // entered, the start folder included
  int64_t skipped_files = 0;  // left out by the walker, plus those a visitor gave up on
  int64_t skipped_dirs = 0;   // left out with their whole subtree
  int64_t ignored_files = 0;  // left out by the walker
  int64_t ignored_dirs = 0;
  int64_t binary_files = 0;  // left out and named with a binary extension
  int64_t non_utf8_files = 0;
  bool scan_limit_reached = false;

  friend bool operator==(const WalkStats&, const WalkStats&) = default;
};

// Sets the members named in `keys` (JSON keys such as "scanned_files") on a data object.
void PutWalkStats(nlohmann::json& data, const WalkStats& stats,
                  std::initializer_list<std::string_view> keys);

// One entry of a folder as the walker met it.
class DirEntry {
 public:
  // An entry of a folder listing; Info takes the file information of `path` without
  // following a link. `path` must outlive the entry.
  DirEntry(std::string_view name, mode_t type, std::string_view path)
      : name_(name), type_(type), path_(path) {}
  // An entry made from file information already taken.
  DirEntry(std::string_view name, const struct stat& info)
      : name_(name), type_(info.st_mode & S_IFMT), info_(info) {}

  std::string_view Name() const { return name_; }
  // The directory-entry type is a folder; a link to a folder is not.
  bool IsDir() const { return S_ISDIR(type_); }
  // The S_IFMT bits.
  mode_t Type() const { return type_; }
  Result<struct stat> Info() const;

 private:
  std::string_view name_;
  mode_t type_;
  std::string_view path_;
  std::optional<struct stat> info_;
};

// What a visitor answers to stop the walk early; the walk then ends without an error.
inline constexpr Sentinel kStopWalk{"stop walk"};

// Called for each visited entry with its absolute path, its workspace-relative path ("/"
// separators), the entry and the statistics of the walk, which it may update. Ok continues,
// kStopWalk stops, any other error ends the walk with that error.
using WalkVisitor = std::function<Status(const std::string& path, const std::string& rel,
                                         const DirEntry& entry, WalkStats& stats)>;

struct WalkResult {
  WalkStats stats;  // answered on every way out
  Status status;
};

// The most threads reading folders in one walk.
inline constexpr int kMaxWalkReaders = 8;

// Walks `start` (a folder or a single file inside `root`, normally the answer of Resolve).
// Both are first made absolute and link-resolved. A single file is checked against the default
// and hidden rules only, never against .gitignore files; a folder below the root is itself
// handed to the visitor, the root never is. At most `readers` threads read folders, the calling
// thread among them; 0 means one per core up to kMaxWalkReaders.
WalkResult WalkWorkspace(const ContextPtr& ctx, std::string_view root, std::string_view start,
                         bool allow_hidden, const WalkVisitor& visit, int readers = 0);

// The pattern list of a folder chain: the patterns of each folder's .gitignore after those of
// its ancestors.
using GitignorePatterns = std::vector<GitignorePattern>;

// The compiled patterns of a folder chain: one set per .gitignore, the ancestors' first.
using GitignoreChain = std::vector<GitignoreSet>;

// The folder step: walks `dir` given its ancestors' patterns (which it may extend while it
// runs; they are as before when it returns).
Status WalkWorkspaceDir(const ContextPtr& ctx, const std::string& root, const std::string& dir,
                        GitignoreChain& chain, bool allow_hidden, const WalkVisitor& visit,
                        WalkStats& stats);

// Appends the patterns of dir/.gitignore. A missing or unreadable file adds nothing; reading
// stops quietly at a line longer than 64 KiB.
void AppendGitignorePatterns(GitignorePatterns& patterns, const std::string& root,
                             const std::string& dir);

// The compiled set of dir/.gitignore, read as AppendGitignorePatterns reads it but compiled
// line by line as it is read (no GitignorePattern in between); nothing when it holds no
// pattern.
std::optional<GitignoreSet> ReadGitignoreSet(const std::string& root, const std::string& dir);

// Adds the set ReadGitignoreSet answers, if any.
void AppendGitignoreSet(GitignoreChain& chain, const std::string& root, const std::string& dir);

// Whether the list excludes the workspace-relative path: the last pattern that matches
// decides, so deeper files and later lines override earlier ones.
bool GitignoreMatches(const GitignorePatterns& patterns, std::string_view rel, bool is_dir);
// The same judgement over compiled sets.
bool GitignoreChainMatches(const GitignoreChain& chain, std::string_view rel, bool is_dir);

// The fixed skip rules: for a folder its name only (.git, dist, build, vendor, node_modules);
// for a file a ".min.js" name, a binary extension, or a path inside a ".git" folder.
bool ShouldSkipByDefault(std::string_view name, std::string_view rel, bool is_dir);

// Compared without regard to ASCII case; the extension starts at the last dot of the name.
bool IsBinaryExtension(std::string_view name);

// The workspace-relative form of path, "/" separators; "." for the root itself. The error is
// the one of a path that cannot be put relative to the root.
Result<std::string> WorkspaceRel(std::string_view root, std::string_view path);

// A folder's entries sorted by name in ascending byte order, with their S_IFMT bits (taken
// without following links when the listing does not tell them). Errors in the file-system
// form ("open /x: not a directory").
struct FolderEntry {
  std::string name;
  mode_t type;
};
Result<std::vector<FolderEntry>> ReadFolderSorted(const std::string& dir);

}  // namespace orvello::tools::builtin
