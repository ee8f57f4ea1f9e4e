#include "tools/builtin/gitignore.h"

#include <algorithm>
#include <cstddef>

#include "base/text.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kAnyFolders = "**";

bool PosixClassHas(std::string_view name, char32_t r, bool* known) {
  *known = true;
  if (r >= 0x80) {
    // The POSIX classes are ASCII classes in git as well.
    return false;
  }
  const auto c = static_cast<unsigned char>(r);
  if (name == "alnum") return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (name == "alpha") return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "digit") return c >= '0' && c <= '9';
  if (name == "graph") return c > 0x20 && c < 0x7F;
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return c >= 0x20 && c < 0x7F;
  if (name == "punct") {
    return c > 0x20 && c < 0x7F &&
           !((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'));
  }
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
  *known = false;
  return false;
}

// The character at p of a pattern, with a backslash escaping it.
text::DecodedRune PatternRune(std::string_view pattern, size_t p, size_t* consumed) {
  size_t skip = 0;
  if (pattern[p] == '\\' && p + 1 < pattern.size()) skip = 1;
  text::DecodedRune r = text::DecodeRune(pattern.substr(p + skip));
  *consumed = skip + r.size;
  return r;
}

// Parses the class that starts at pattern[p] == '['. Answers false when it is malformed (no
// closing "]", an unknown [:name:]); otherwise sets *end past the "]" and *matched.
bool ParseClass(std::string_view pattern, size_t p, char32_t r, size_t* end, bool* matched) {
  size_t i = p + 1;
  bool negated = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negated = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  for (;;) {
    if (i >= pattern.size()) return false;
    if (pattern[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    if (pattern.substr(i).starts_with("[:")) {
      size_t close = pattern.find(":]", i + 2);
      if (close == std::string_view::npos) return false;
      bool known = false;
      if (PosixClassHas(pattern.substr(i + 2, close - i - 2), r, &known)) hit = true;
      if (!known) return false;
      i = close + 2;
      continue;
    }
    size_t n = 0;
    text::DecodedRune lo = PatternRune(pattern, i, &n);
    if (pattern[i] == '\\' && i + 1 >= pattern.size()) return false;
    i += n;
    char32_t hi = lo.rune;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      size_t m = 0;
      if (pattern[i + 1] == '\\' && i + 2 >= pattern.size()) return false;
      hi = PatternRune(pattern, i + 1, &m).rune;
      i += 1 + m;
    }
    if (lo.rune <= r && r <= hi) hit = true;
  }
  *end = i;
  *matched = hit != negated;
  return true;
}

bool ValidComponent(std::string_view pattern) {
  for (size_t p = 0; p < pattern.size();) {
    if (pattern[p] == '\\') {
      if (p + 1 >= pattern.size()) return false;
      size_t n = 0;
      PatternRune(pattern, p, &n);
      p += n;
    } else if (pattern[p] == '[') {
      size_t end = 0;
      bool matched = false;
      if (!ParseClass(pattern, p, 0, &end, &matched)) return false;
      p = end;
    } else {
      ++p;
    }
  }
  return true;
}

// One element of a component pattern against the character r: true with *advance set when it
// matches. The pattern is known to be well formed.
bool ElementMatches(std::string_view pattern, size_t p, std::string_view name, size_t t,
                    const text::DecodedRune& r, size_t* advance) {
  const char c = pattern[p];
  if (c == '?') {
    *advance = 1;
    return true;
  }
  if (c == '[') {
    bool matched = false;
    size_t end = 0;
    if (!ParseClass(pattern, p, r.rune, &end, &matched)) return false;
    *advance = end - p;
    return matched;
  }
  size_t n = 0;
  PatternRune(pattern, p, &n);
  const size_t skip = (c == '\\') ? 1 : 0;
  const std::string_view literal = pattern.substr(p + skip, n - skip);
  *advance = n;
  return name.substr(t, r.size) == literal;
}

// Sequences of fixed-width elements with "any run" stars: the last star seen is the only
// backtracking point that is ever needed.
template <class Star, class Step>
bool MatchSequence(size_t pattern_size, size_t text_size, Star is_star, Step step) {
  size_t p = 0;
  size_t t = 0;
  size_t star_p = std::string_view::npos;
  size_t star_t = 0;
  while (t < text_size) {
    if (p < pattern_size) {
      if (is_star(p)) {
        while (p < pattern_size && is_star(p)) ++p;
        star_p = p;
        star_t = t;
        continue;
      }
      size_t dp = 0;
      size_t dt = 0;
      if (step(p, t, &dp, &dt)) {
        p += dp;
        t += dt;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    size_t dp = 0;
    size_t dt = 0;
    // Let the star take one more element of the text.
    step(std::string_view::npos, star_t, &dp, &dt);
    star_t += dt;
    p = star_p;
    t = star_t;
  }
  while (p < pattern_size && is_star(p)) ++p;
  return p == pattern_size;
}

}  // namespace

bool GitignoreComponentMatch(std::string_view pattern, std::string_view name) {
  return MatchSequence(
      pattern.size(), name.size(), [&](size_t p) { return pattern[p] == '*'; },
      [&](size_t p, size_t t, size_t* dp, size_t* dt) {
        text::DecodedRune r = text::DecodeRune(name.substr(t));
        *dt = r.size;
        if (p == std::string_view::npos) return true;
        return ElementMatches(pattern, p, name, t, r, dp);
      });
}

GitignorePattern GitignorePattern::Parse(std::string_view line, std::vector<std::string> domain) {
  return ParseShared(line, std::make_shared<const std::vector<std::string>>(std::move(domain)));
}

GitignorePattern GitignorePattern::ParseShared(
    std::string_view line, std::shared_ptr<const std::vector<std::string>> domain) {
  GitignorePattern out;
  out.domain_ = std::move(domain);
  std::string_view s = line;
  if (s.starts_with('!')) {
    out.negate_ = true;
    s.remove_prefix(1);
  }
  if (s.ends_with('/')) {
    out.dir_only_ = true;
    while (s.ends_with('/')) s.remove_suffix(1);
  }
  const bool anchored = s.find('/') != std::string_view::npos;
  std::vector<std::string> parts;
  while (!s.empty()) {
    size_t slash = s.find('/');
    std::string_view part = s.substr(0, slash);
    if (!part.empty() && !(part == kAnyFolders && !parts.empty() && parts.back() == kAnyFolders)) {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  if (parts.empty()) {
    out.never_ = true;
    return out;
  }
  if (!anchored && parts.front() != kAnyFolders)
    parts.insert(parts.begin(), std::string(kAnyFolders));
  // "dir/**" matches what is inside dir, not dir itself.
  if (parts.size() > 1 && parts.back() == kAnyFolders) parts.insert(parts.end() - 1, "*");
  for (const std::string& part : parts) {
    if (part != kAnyFolders && !ValidComponent(part)) out.never_ = true;
  }
  out.parts_ = std::move(parts);
  return out;
}

GitignoreResult GitignorePattern::Match(const std::vector<std::string_view>& path,
                                        bool is_dir) const {
  if (never_ || (dir_only_ && !is_dir)) return GitignoreResult::kNoMatch;
  const std::vector<std::string>& domain = *domain_;
  if (path.size() <= domain.size()) return GitignoreResult::kNoMatch;
  for (size_t i = 0; i < domain.size(); ++i) {
    if (path[i] != domain[i]) return GitignoreResult::kNoMatch;
  }
  const size_t base = domain.size();
  // The common form "name" (any depth): only the last name can match.
  if (parts_.size() == 2 && parts_[0] == kAnyFolders && parts_[1] != kAnyFolders) {
    if (!GitignoreComponentMatch(parts_[1], path.back())) return GitignoreResult::kNoMatch;
    return negate_ ? GitignoreResult::kInclude : GitignoreResult::kExclude;
  }
  const bool matched = MatchSequence(
      parts_.size(), path.size() - base, [&](size_t p) { return parts_[p] == kAnyFolders; },
      [&](size_t p, size_t t, size_t* dp, size_t* dt) {
        *dt = 1;
        *dp = 1;
        if (p == std::string_view::npos) return true;
        return GitignoreComponentMatch(parts_[p], path[base + t]);
      });
  if (!matched) return GitignoreResult::kNoMatch;
  return negate_ ? GitignoreResult::kInclude : GitignoreResult::kExclude;
}

namespace {

constexpr std::string_view kSpecial = "*?[\\";

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// An ASCII component without wildcards, classes or escapes: it matches exactly itself.
bool IsPlain(std::string_view part) {
  return !part.empty() && IsAscii(part) && part.find_first_of(kSpecial) == std::string_view::npos;
}

// "*" followed by a plain text holding a dot: it matches exactly the names ending in that text.
bool IsStarSuffix(std::string_view part) {
  return part.size() > 1 && part[0] == '*' && IsPlain(part.substr(1)) &&
         part.find('.') != std::string_view::npos;
}

std::string_view ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

void AddLetter(uint64_t* letters, unsigned char c) { letters[c >> 6] |= uint64_t{1} << (c & 63); }

}  // namespace

GitignoreSet::GitignoreSet(std::vector<GitignorePattern> patterns)
    : patterns_(std::move(patterns)) {
  if (!patterns_.empty()) domain_ = patterns_.front().domain();
  // A pattern with plain components is filed under the one fewest patterns share.
  std::unordered_map<std::string_view, uint32_t> uses;
  for (const GitignorePattern& pattern : patterns_) {
    if (pattern.never()) continue;
    for (const std::string& part : pattern.parts()) {
      if (IsPlain(part)) ++uses[part];
    }
  }
  for (size_t n = patterns_.size(); n-- > 0;) {
    const GitignorePattern& pattern = patterns_[n];
    if (pattern.never()) continue;
    const auto index = static_cast<uint32_t>(n);
    const std::vector<std::string>& parts = pattern.parts();
    const std::string* plain = nullptr;
    for (const std::string& part : parts) {
      if (IsPlain(part) && (plain == nullptr || uses[part] <= uses[*plain])) plain = &part;
    }
    if (plain != nullptr) {
      by_part_[*plain].push_back(index);
      continue;
    }
    const std::string& last = parts.back();
    if (IsStarSuffix(last)) {
      by_extension_[std::string(ExtensionOf(last))].push_back(index);
      continue;
    }
    Check check{};
    check.index = index;
    check.dir_only = pattern.dir_only();
    uint32_t names = 0;
    bool any_folders = false;
    for (const std::string& part : parts) {
      if (part == kAnyFolders) {
        any_folders = true;
      } else {
        ++names;
      }
    }
    check.names = names;
    check.exact = !any_folders;
    // A pattern that does not end in "**" matches the last name with its last component.
    if (last != kAnyFolders && IsAscii(last)) {
      check.last_known = true;
      const size_t head = last.find_first_of(kSpecial);
      check.prefix = last.substr(0, head);
      // With only "*" and "?" as wildcards, what follows the last one ends every match.
      if (last.find_first_of("[\\") == std::string::npos) {
        const size_t tail = last.find_last_of("*?");
        if (tail != std::string::npos) check.suffix = last.substr(tail + 1);
        for (char c : last) {
          if (c != '*' && c != '?') {
            AddLetter(check.letters, static_cast<unsigned char>(c));
            check.has_letters = true;
          }
        }
      }
    }
    if (check.last_known && !check.prefix.empty()) {
      by_prefix_[check.prefix].push_back(index);
      prefix_sizes_.push_back(check.prefix.size());
      continue;
    }
    rest_.push_back(std::move(check));
  }
  std::sort(prefix_sizes_.begin(), prefix_sizes_.end());
  prefix_sizes_.erase(std::unique(prefix_sizes_.begin(), prefix_sizes_.end()),
                      prefix_sizes_.end());
}

bool GitignoreSet::Matches(uint32_t index, const std::vector<std::string_view>& path,
                           bool is_dir) const {
  return patterns_[index].Match(path, is_dir) != GitignoreResult::kNoMatch;
}

void GitignoreSet::Best(const Indices& candidates, const std::vector<std::string_view>& path,
                        bool is_dir, int64_t* best) const {
  for (uint32_t index : candidates) {
    if (static_cast<int64_t>(index) <= *best) return;
    if (Matches(index, path, is_dir)) {
      *best = index;
      return;
    }
  }
}

GitignoreResult GitignoreSet::Match(const std::vector<std::string_view>& path,
                                    bool is_dir) const {
  if (patterns_.empty() || path.size() <= domain_.size()) return GitignoreResult::kNoMatch;
  for (size_t i = 0; i < domain_.size(); ++i) {
    if (path[i] != domain_[i]) return GitignoreResult::kNoMatch;
  }
  const std::string_view name = path.back();
  int64_t best = -1;
  if (!by_part_.empty()) {
    for (size_t i = domain_.size(); i < path.size(); ++i) {
      if (auto it = by_part_.find(path[i]); it != by_part_.end()) {
        Best(it->second, path, is_dir, &best);
      }
    }
  }
  if (!by_extension_.empty()) {
    const std::string_view ext = ExtensionOf(name);
    if (!ext.empty()) {
      if (auto it = by_extension_.find(ext); it != by_extension_.end()) {
        Best(it->second, path, is_dir, &best);
      }
    }
  }
  for (size_t size : prefix_sizes_) {
    if (size > name.size()) break;
    if (auto it = by_prefix_.find(name.substr(0, size)); it != by_prefix_.end()) {
      Best(it->second, path, is_dir, &best);
    }
  }
  const size_t names = path.size() - domain_.size();
  uint64_t letters[2] = {0, 0};
  bool letters_known = false;
  for (const Check& check : rest_) {
    if (static_cast<int64_t>(check.index) <= best) break;
    if (check.dir_only && !is_dir) continue;
    if (check.exact ? names != check.names : names < check.names) continue;
    if (check.last_known) {
      if (!name.starts_with(check.prefix) || !name.ends_with(check.suffix)) continue;
      if (check.has_letters) {
        if (!letters_known) {
          for (char c : name) {
            if (static_cast<unsigned char>(c) < 0x80) {
              AddLetter(letters, static_cast<unsigned char>(c));
            }
          }
          letters_known = true;
        }
        if ((check.letters[0] & ~letters[0]) != 0 || (check.letters[1] & ~letters[1]) != 0)
          continue;
      }
    }
    if (Matches(check.index, path, is_dir)) {
      best = check.index;
      break;
    }
  }
  if (best < 0) return GitignoreResult::kNoMatch;
  return patterns_[static_cast<size_t>(best)].negate() ? GitignoreResult::kInclude
                                                       : GitignoreResult::kExclude;
}

}  // namespace orvello::tools::builtin
