// One line of a .gitignore file, bound to the folder whose .gitignore held it, matched against
// workspace-relative paths given as their lists of names.
//
// Syntax as git documents it: "*", "?" and "[...]" (ranges, "!" or "^" negation, POSIX classes
// such as [:digit:]) never match "/"; "**" as a whole component matches any number of folders
// ("**/x", "a/**/b"), and a trailing "/**" everything inside a folder; a "/" at the start or in
// the middle anchors the pattern to its folder, otherwise it matches a name at any depth; a
// trailing "/" matches folders only; a leading "!" re-includes; a backslash escapes the next
// character. A pattern with an unclosed "[" never matches.
//
// A path is judged by its own names only: that a parent folder is excluded is the walker's
// business (it does not enter excluded folders), as in git.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvello::tools::builtin {

enum class GitignoreResult { kNoMatch, kExclude, kInclude };

class GitignorePattern {
 public:
  // line: one pattern line, already trimmed and neither empty nor a comment. domain: the
  // names of the folder the pattern belongs to, from the workspace root (none for the root).
  static GitignorePattern Parse(std::string_view line, std::vector<std::string> domain);

  // path: the workspace-relative path as its list of names.
  GitignoreResult Match(const std::vector<std::string_view>& path, bool is_dir) const;

 private:
  std::vector<std::string> domain_;
  // Component patterns; "**" stands for any number of folders.
  std::vector<std::string> parts_;
  bool negate_ = false;
  bool dir_only_ = false;
  bool never_ = false;
};

// Whether a single name matches a component pattern (no "**" handling, no "/" in either).
bool GitignoreComponentMatch(std::string_view pattern, std::string_view name);

}  // namespace orvello::tools::builtin
