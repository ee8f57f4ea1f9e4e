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
//
// Components of ASCII text are matched a byte a step, with no decoding, against ASCII names
// (those whose only wildcard is "*" against any name). The whole file lives in a few flat
// arrays (the component texts in one string, the components and lines in one array each, one
// open-addressed table for the three lookups), so that compiling costs no allocation per
// line. A built set is never changed: any number of threads may match against it at once.
class GitignoreSet {
 public:
  class Builder;

  // All patterns must share one domain.
  explicit GitignoreSet(std::vector<GitignorePattern> patterns);

  GitignoreResult Match(const std::vector<std::string_view>& path, bool is_dir) const;
  size_t size() const { return rules_.size(); }

 private:
  GitignoreSet() = default;

  enum class PartKind : uint8_t {
    kAnyFolders,  // "**"
    kPlain,       // ASCII text without wildcards: matches exactly itself
    kWild,        // ASCII text, literal characters, "*" and "?" only
    kAscii,       // ASCII text with classes or escapes
    kGeneral,     // text other than ASCII
  };
  // A component pattern. Its text, with each run of "*" made one, starts at `offset` in text_
  // and ends where the next component's starts (the texts are stored in component order).
  struct Part {
    uint64_t offset : 61;
    uint64_t kind : 3;  // a PartKind
  };
  // One line.
  struct Rule {
    uint32_t first_part;  // its components are parts_[first_part, first_part + parts)
    uint32_t parts;
    bool negate;
    bool dir_only;
    bool never;
  };
  // What the last name of a path must be like for a pattern of the "rest" to match.
  struct Check {
    uint32_t index;
    uint32_t names;  // the number of names below the domain, at least or (exact) exactly
    bool exact;
    bool dir_only;
    bool last_known;  // the checks below apply
    bool has_letters;
    size_t prefix_offset;  // in text_
    uint32_t prefix_size;
    size_t suffix_offset;
    uint32_t suffix_size;
    uint64_t letters[2];
  };
  // One key of the lookup table (the high half of its hash; the low half places it): the
  // lines filed under it are head - 1, then next_ from there on, in descending order. Keys
  // whose hashes agree share a list, which costs only a few needless tries. A head of 0 marks
  // a free slot.
  struct Slot {
    uint32_t hash;
    uint32_t head;
  };

  void AddRule(bool negate, bool dir_only, bool never, const std::vector<std::string_view>& parts);
  void BuildIndex();

  std::string_view Text(size_t offset, size_t size) const {
    return std::string_view(text_.data() + offset, size);
  }
  std::string_view PartText(size_t k) const {
    const size_t end = k + 1 < parts_.size() ? parts_[k + 1].offset : text_.size();
    return Text(parts_[k].offset, end - parts_[k].offset);
  }
  static PartKind KindOf(const Part& part) { return static_cast<PartKind>(part.kind); }
  bool PartMatches(size_t k, std::string_view name) const;
  bool Matches(uint32_t index, const std::vector<std::string_view>& path, bool is_dir) const;
  // The first line filed under the key, or kNone.
  uint32_t Find(uint64_t hash) const;
  // The slot of the hash in a table with room for it; a free one when it is not there yet.
  static Slot& Place(std::vector<Slot>& table, uint64_t hash);
  // Raises *best to the highest matching line filed from `head` on above it.
  void Best(uint32_t head, const std::vector<std::string_view>& path, bool is_dir,
            int64_t* best) const;

  std::vector<std::string> domain_;
  std::string text_;
  std::vector<Part> parts_;
  std::vector<Rule> rules_;
  std::vector<uint32_t> next_;        // per line: the next lower line under the same key
  std::vector<Slot> slots_;           // a power of two in size, or empty
  bool by_part_ = false;              // a line is filed under one of its plain components
  bool by_extension_ = false;         // ... under the extension of a "*.ext" form
  std::vector<size_t> prefix_sizes_;  // ... under the fixed start of its last component: the
                                      // sizes of those starts, ascending, each once
  std::vector<Check> rest_;           // descending index order
};

// Compiles the lines of one .gitignore file as they are read.
class GitignoreSet::Builder {
 public:
  // domain: the names of the folder the file belongs to, from the workspace root.
  explicit Builder(std::vector<std::string> domain);

  // line: one pattern line, already trimmed and neither empty nor a comment.
  void Add(std::string_view line);
  size_t size() const { return set_.rules_.size(); }
  GitignoreSet Build() &&;

 private:
  GitignoreSet set_;
  std::vector<std::string_view> scratch_;
};

// Whether a single name matches a component pattern (no "**" handling, no "/" in either).
bool GitignoreComponentMatch(std::string_view pattern, std::string_view name);

}  // namespace orvello::tools::builtin
