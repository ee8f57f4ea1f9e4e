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

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvello::tools::builtin {

enum class GitignoreResult { kNoMatch, kExclude, kInclude };

class GitignorePattern {
 public:
  // line: one pattern line, already trimmed and neither empty nor a comment. domain: the
  // names of the folder the pattern belongs to, from the workspace root (none for the root).
  static GitignorePattern Parse(std::string_view line, std::vector<std::string> domain);
  // The same with a domain shared by the patterns of one file.
  static GitignorePattern ParseShared(std::string_view line,
                                      std::shared_ptr<const std::vector<std::string>> domain);

  // path: the workspace-relative path as its list of names.
  GitignoreResult Match(const std::vector<std::string_view>& path, bool is_dir) const;

  const std::vector<std::string>& domain() const { return *domain_; }
  const std::vector<std::string>& parts() const { return parts_; }
  bool negate() const { return negate_; }
  bool dir_only() const { return dir_only_; }
  bool never() const { return never_; }

 private:
  std::shared_ptr<const std::vector<std::string>> domain_;
  // Component patterns; "**" stands for any number of folders.
  std::vector<std::string> parts_;
  bool negate_ = false;
  bool dir_only_ = false;
  bool never_ = false;
};

// The patterns of one .gitignore file (one domain), compiled so that a path is judged against
// the whole file at once rather than line by line: a pattern holding a plain name is found
// through the names of the path, one of the form "*.ext" through the extension of the last
// name, one whose last component starts with fixed text through that start; the rest are
// tried from the last line up behind cheap checks (the number of names, the fixed end of the
// last name, the letters it must hold). Every candidate is confirmed by the pattern itself,
// and the answer is that of the last matching line, exactly as trying each line in turn.
class GitignoreSet {
 public:
  // All patterns must share one domain.
  explicit GitignoreSet(std::vector<GitignorePattern> patterns);

  GitignoreResult Match(const std::vector<std::string_view>& path, bool is_dir) const;
  size_t size() const { return patterns_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // What the last name of a path must be like for a pattern of the "rest" to match.
  struct Check {
    uint32_t index;
    uint32_t names;  // the number of names below the domain, at least or (exact) exactly
    bool exact;
    bool dir_only;
    bool last_known;  // the checks below apply
    bool has_letters;
    std::string prefix;
    std::string suffix;
    uint64_t letters[2];
  };
  // Indices in descending order.
  using Indices = std::vector<uint32_t>;

  bool Matches(uint32_t index, const std::vector<std::string_view>& path, bool is_dir) const;
  // Raises *best to the highest matching candidate above it.
  void Best(const Indices& candidates, const std::vector<std::string_view>& path, bool is_dir,
            int64_t* best) const;

  using Buckets = std::unordered_map<std::string, Indices, Hash, std::equal_to<>>;

  std::vector<GitignorePattern> patterns_;
  std::vector<std::string> domain_;
  Buckets by_part_;       // by the plain component fewest patterns share
  Buckets by_extension_;  // "*.ext" forms, by the extension
  Buckets by_prefix_;     // by the fixed start of the last component
  std::vector<size_t> prefix_sizes_;  // ascending, each once
  std::vector<Check> rest_;           // descending index order
};

// Whether a single name matches a component pattern (no "**" handling, no "/" in either).
bool GitignoreComponentMatch(std::string_view pattern, std::string_view name);

}  // namespace orvello::tools::builtin
