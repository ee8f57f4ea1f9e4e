#include "tools/builtin/gitignore.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>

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

namespace {

struct LineForm {
  bool negate = false;
  bool dir_only = false;
  bool never = false;
};

// Splits a pattern line into its components (views into the line, or the "**" and "*" it
// implies) and its flags.
LineForm ParseLine(std::string_view line, std::vector<std::string_view>& parts) {
  LineForm out;
  parts.clear();
  std::string_view s = line;
  if (s.starts_with('!')) {
    out.negate = true;
    s.remove_prefix(1);
  }
  if (s.ends_with('/')) {
    out.dir_only = true;
    while (s.ends_with('/')) s.remove_suffix(1);
  }
  const bool anchored = s.find('/') != std::string_view::npos;
  while (!s.empty()) {
    size_t slash = s.find('/');
    std::string_view part = s.substr(0, slash);
    if (!part.empty() && !(part == kAnyFolders && !parts.empty() && parts.back() == kAnyFolders)) {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  if (parts.empty()) {
    out.never = true;
    return out;
  }
  if (!anchored && parts.front() != kAnyFolders) parts.insert(parts.begin(), kAnyFolders);
  // "dir/**" matches what is inside dir, not dir itself.
  if (parts.size() > 1 && parts.back() == kAnyFolders) {
    parts.insert(parts.end() - 1, std::string_view("*"));
  }
  for (std::string_view part : parts) {
    if (part != kAnyFolders && !ValidComponent(part)) out.never = true;
  }
  return out;
}

}  // namespace

GitignorePattern GitignorePattern::ParseShared(
    std::string_view line, std::shared_ptr<const std::vector<std::string>> domain) {
  GitignorePattern out;
  out.domain_ = std::move(domain);
  std::vector<std::string_view> parts;
  const LineForm form = ParseLine(line, parts);
  out.negate_ = form.negate;
  out.dir_only_ = form.dir_only;
  out.never_ = form.never;
  out.parts_.assign(parts.begin(), parts.end());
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

constexpr uint32_t kNone = UINT32_MAX;

// The three lookups share one table; a key's hash tells which one it belongs to.
enum KeyKind : uint64_t { kByPart = 0, kByExtension = 1, kByPrefix = 2 };

uint64_t KeyHash(KeyKind kind, std::string_view key) {
  return std::hash<std::string_view>{}(key) ^ (kind * 0x9E3779B97F4A7C15ull);
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// What a byte is to the compiler: bits of kCharClasses.
enum : uint8_t { kOther = 1, kWildChar = 2, kClassOrEscape = 4 };
constexpr auto kCharClasses = [] {
  std::array<uint8_t, 256> out{};
  for (size_t c = 0x80; c < 256; ++c) out[c] = kOther;
  out['*'] = kWildChar;
  out['?'] = kWildChar;
  out['['] = kClassOrEscape;
  out['\\'] = kClassOrEscape;
  return out;
}();

// The bits of kCharClasses the text holds.
uint8_t ClassesOf(std::string_view text) {
  uint8_t classes = 0;
  for (char c : text) classes |= kCharClasses[static_cast<unsigned char>(c)];
  return classes;
}

// An ASCII component without wildcards, classes or escapes: it matches exactly itself.
bool IsPlain(std::string_view part) { return !part.empty() && ClassesOf(part) == 0; }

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

// Room for the keys with a third of the slots free at least.
size_t TableSize(size_t keys) {
  size_t size = 16;
  while (2 * size < 3 * keys) size *= 2;
  return size;
}

// The text before the first wildcard, class or escape.
std::string_view FixedStart(std::string_view part) {
  size_t n = 0;
  while (n < part.size() && (kCharClasses[static_cast<unsigned char>(part[n])] &
                             (kWildChar | kClassOrEscape)) == 0) {
    ++n;
  }
  return part.substr(0, n);
}

// Appends a well-formed component with each run of "*" made one "*" (a run matches what one
// star matches); escaped characters and classes are copied as they are.
void AppendCollapsed(std::string& out, std::string_view part) {
  if (part.find("**") == std::string_view::npos) {
    out.append(part);
    return;
  }
  bool after_star = false;
  for (size_t p = 0; p < part.size();) {
    const char c = part[p];
    size_t n = 1;
    if (c == '\\') {
      PatternRune(part, p, &n);
    } else if (c == '[') {
      size_t end = 0;
      bool matched = false;
      n = ParseClass(part, p, 0, &end, &matched) ? end - p : part.size() - p;
    } else if (c == '*' && after_star) {
      ++p;
      continue;
    }
    after_star = c == '*';
    out.append(part.substr(p, n));
    p += n;
  }
}

// Whether the fixed-width piece (literal bytes and "?") matches name at `at`; the name holds
// at least piece.size() bytes from there.
bool PieceAt(std::string_view piece, std::string_view name, size_t at) {
  for (size_t k = 0; k < piece.size(); ++k) {
    if (piece[k] != '?' && piece[k] != name[at + k]) return false;
  }
  return true;
}

// A well-formed component of ASCII characters against an ASCII name, a byte a step: the
// answer of GitignoreComponentMatch, whose characters are then all single bytes.
bool AsciiMatch(std::string_view pattern, std::string_view name) {
  return MatchSequence(
      pattern.size(), name.size(), [&](size_t p) { return pattern[p] == '*'; },
      [&](size_t p, size_t t, size_t* dp, size_t* dt) {
        *dt = 1;
        if (p == std::string_view::npos) return true;
        const char c = pattern[p];
        if (c == '?') {
          *dp = 1;
          return true;
        }
        if (c == '[') {
          size_t end = 0;
          bool matched = false;
          if (!ParseClass(pattern, p, static_cast<unsigned char>(name[t]), &end, &matched)) {
            return false;
          }
          *dp = end - p;
          return matched;
        }
        if (c == '\\') {
          *dp = 2;
          return pattern[p + 1] == name[t];
        }
        *dp = 1;
        return c == name[t];
      });
}

// A component of ASCII literals, "*" and "?" against a name, byte by byte. The pieces between
// the stars have fixed widths, so the first must start the name, the last end it, and each
// one between is best placed as far left as it fits. Byte steps give the answer of character
// steps: an ASCII byte of a name always starts a character of its own, and "?" is only taken
// here for names that are ASCII throughout.
bool WildMatch(std::string_view pattern, std::string_view name) {
  const size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) {
    return pattern.size() == name.size() && PieceAt(pattern, name, 0);
  }
  const size_t last_star = pattern.rfind('*');
  const std::string_view head = pattern.substr(0, first_star);
  const std::string_view tail = pattern.substr(last_star + 1);
  if (name.size() < head.size() + tail.size()) return false;
  if (!PieceAt(head, name, 0) || !PieceAt(tail, name, name.size() - tail.size())) return false;
  size_t pos = head.size();
  const size_t end = name.size() - tail.size();
  for (size_t i = first_star + 1; i < last_star;) {
    const size_t star = pattern.find('*', i);
    const std::string_view piece = pattern.substr(i, star - i);
    i = star + 1;
    if (piece.empty()) continue;
    if (end - pos < piece.size()) return false;
    const size_t last_start = end - piece.size();
    bool found = false;
    for (size_t q = pos; q <= last_start; ++q) {
      if (piece[0] != '?') {
        const void* hit = std::memchr(name.data() + q, piece[0], last_start - q + 1);
        if (hit == nullptr) return false;
        q = static_cast<size_t>(static_cast<const char*>(hit) - name.data());
      }
      if (PieceAt(piece, name, q)) {
        pos = q + piece.size();
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

GitignoreSet::Builder::Builder(std::vector<std::string> domain) {
  set_.domain_ = std::move(domain);
}

void GitignoreSet::Builder::Add(std::string_view line) {
  const LineForm form = ParseLine(line, scratch_);
  set_.AddRule(form.negate, form.dir_only, form.never, scratch_);
}

GitignoreSet GitignoreSet::Builder::Build() && {
  set_.BuildIndex();
  return std::move(set_);
}

GitignoreSet::GitignoreSet(std::vector<GitignorePattern> patterns) {
  if (!patterns.empty()) domain_ = patterns.front().domain();
  std::vector<std::string_view> parts;
  for (const GitignorePattern& pattern : patterns) {
    parts.assign(pattern.parts().begin(), pattern.parts().end());
    AddRule(pattern.negate(), pattern.dir_only(), pattern.never(), parts);
  }
  BuildIndex();
}

void GitignoreSet::AddRule(bool negate, bool dir_only, bool never,
                           const std::vector<std::string_view>& parts) {
  Rule rule{static_cast<uint32_t>(parts_.size()), 0, negate, dir_only, never};
  if (!never) {
    rule.parts = static_cast<uint32_t>(parts.size());
    for (std::string_view part : parts) {
      Part out{text_.size(), static_cast<uint64_t>(PartKind::kGeneral)};
      if (part == kAnyFolders) {
        out.kind = static_cast<uint64_t>(PartKind::kAnyFolders);
        parts_.push_back(out);
        continue;
      }
      const uint8_t classes = ClassesOf(part);
      if (classes == 0) {
        out.kind = static_cast<uint64_t>(PartKind::kPlain);
        text_.append(part);
      } else {
        if (classes == kWildChar) {
          out.kind = static_cast<uint64_t>(PartKind::kWild);
        } else if ((classes & kOther) == 0) {
          out.kind = static_cast<uint64_t>(PartKind::kAscii);
        }
        AppendCollapsed(text_, part);
      }
      parts_.push_back(out);
    }
  }
  rules_.push_back(rule);
}

uint32_t GitignoreSet::Find(uint64_t hash) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  const auto high = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.head == 0) return kNone;
    if (slot.hash == high) return slot.head - 1;
  }
}

GitignoreSet::Slot& GitignoreSet::Place(std::vector<Slot>& table, uint64_t hash) {
  const size_t mask = table.size() - 1;
  const auto high = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = table[i];
    if (slot.head == 0) {
      slot.hash = high;
      return slot;
    }
    if (slot.hash == high) return slot;
  }
}

void GitignoreSet::BuildIndex() {
  // A line with plain components is filed under the one fewest lines share (the later of
  // equals). Counted by hash in the lookup table itself, which at worst makes a poorer
  // choice, and only when some line has more than one to choose from.
  bool choose = false;
  size_t plain = 0;
  for (const Rule& rule : rules_) {
    uint32_t here = 0;
    for (uint32_t k = rule.first_part; k < rule.first_part + rule.parts; ++k) {
      if (KindOf(parts_[k]) == PartKind::kPlain) ++here;
    }
    plain += here;
    if (here > 1) choose = true;
  }
  if (choose) {
    slots_.assign(TableSize(plain), Slot{0, 0});
    for (size_t k = 0; k < parts_.size(); ++k) {
      if (KindOf(parts_[k]) == PartKind::kPlain) ++Place(slots_, KeyHash(kByPart, PartText(k))).head;
    }
  }

  // First what each line is filed under, kept in next_ until the lists are made: the
  // component, kByExtensionCode or kByPrefixCode; kNone for the lines that are tried in turn.
  constexpr uint32_t kByExtensionCode = kNone - 1;
  constexpr uint32_t kByPrefixCode = kNone - 2;
  next_.assign(rules_.size(), kNone);
  size_t keys = 0;
  std::vector<bool> prefix_seen;
  for (size_t n = 0; n < rules_.size(); ++n) {
    const Rule& rule = rules_[n];
    if (rule.never) continue;
    const uint32_t first = rule.first_part;
    const uint32_t end = first + rule.parts;
    uint32_t chosen = kNone;
    uint32_t plain_here = 0;
    for (uint32_t k = first; k < end; ++k) {
      if (KindOf(parts_[k]) != PartKind::kPlain) continue;
      chosen = k;
      ++plain_here;
    }
    if (plain_here > 1) {
      uint32_t chosen_uses = 0;
      chosen = kNone;
      for (uint32_t k = first; k < end; ++k) {
        if (KindOf(parts_[k]) != PartKind::kPlain) continue;
        const uint32_t u = Place(slots_, KeyHash(kByPart, PartText(k))).head;
        if (chosen == kNone || u <= chosen_uses) {
          chosen = k;
          chosen_uses = u;
        }
      }
    }
    if (chosen != kNone) {
      next_[n] = chosen;
      ++keys;
      by_part_ = true;
      continue;
    }
    const std::string_view last = PartText(end - 1);
    const PartKind last_kind = KindOf(parts_[end - 1]);
    if (last_kind == PartKind::kWild && IsStarSuffix(last)) {
      next_[n] = kByExtensionCode;
      ++keys;
      by_extension_ = true;
      continue;
    }
    Check check{};
    check.index = static_cast<uint32_t>(n);
    check.dir_only = rule.dir_only;
    uint32_t names = 0;
    bool any_folders = false;
    for (uint32_t k = first; k < end; ++k) {
      if (KindOf(parts_[k]) == PartKind::kAnyFolders) {
        any_folders = true;
      } else {
        ++names;
      }
    }
    check.names = names;
    check.exact = !any_folders;
    // A pattern that does not end in "**" matches the last name with its last component.
    if (last_kind != PartKind::kAnyFolders && last_kind != PartKind::kGeneral) {
      check.last_known = true;
      check.prefix_offset = parts_[end - 1].offset;
      check.prefix_size = static_cast<uint32_t>(FixedStart(last).size());
      // The plain text after the last wildcard, class or escape ends every match, and every
      // character the pattern names outside a class is in the name.
      size_t tail = 0;
      for (size_t p = 0; p < last.size();) {
        const char c = last[p];
        if (c == '*' || c == '?') {
          tail = ++p;
        } else if (c == '\\') {
          AddLetter(check.letters, static_cast<unsigned char>(last[p + 1]));
          check.has_letters = true;
          tail = p += 2;
        } else if (c == '[') {
          size_t class_end = 0;
          bool matched = false;
          if (!ParseClass(last, p, 0, &class_end, &matched)) break;  // not reached: well formed
          tail = p = class_end;
        } else {
          AddLetter(check.letters, static_cast<unsigned char>(c));
          check.has_letters = true;
          ++p;
        }
      }
      check.suffix_offset = parts_[end - 1].offset + tail;
      check.suffix_size = static_cast<uint32_t>(last.size() - tail);
    }
    if (check.last_known && check.prefix_size > 0) {
      next_[n] = kByPrefixCode;
      ++keys;
      if (check.prefix_size >= prefix_seen.size()) prefix_seen.resize(check.prefix_size + 1);
      if (!prefix_seen[check.prefix_size]) {
        prefix_seen[check.prefix_size] = true;
        prefix_sizes_.push_back(check.prefix_size);
      }
      continue;
    }
    rest_.push_back(check);
  }
  std::reverse(rest_.begin(), rest_.end());
  std::sort(prefix_sizes_.begin(), prefix_sizes_.end());

  if (keys == 0) {
    next_ = {};
    slots_ = {};
    return;
  }
  if (slots_.size() < TableSize(keys)) {
    slots_.assign(TableSize(keys), Slot{0, 0});
  } else {
    std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
  }
  // In ascending order, each line put at the head of its list: the lists descend.
  for (size_t n = 0; n < rules_.size(); ++n) {
    const uint32_t code = next_[n];
    if (code == kNone) continue;
    const Rule& rule = rules_[n];
    uint64_t hash = 0;
    if (code == kByExtensionCode) {
      hash = KeyHash(kByExtension, ExtensionOf(PartText(rule.first_part + rule.parts - 1)));
    } else if (code == kByPrefixCode) {
      hash = KeyHash(kByPrefix, FixedStart(PartText(rule.first_part + rule.parts - 1)));
    } else {
      hash = KeyHash(kByPart, PartText(code));
    }
    Slot& slot = Place(slots_, hash);
    next_[n] = slot.head == 0 ? kNone : slot.head - 1;
    slot.head = static_cast<uint32_t>(n) + 1;
  }
}

bool GitignoreSet::PartMatches(size_t k, std::string_view name) const {
  const std::string_view pattern = PartText(k);
  switch (KindOf(parts_[k])) {
    case PartKind::kAnyFolders:
      return true;
    case PartKind::kPlain:
      return name == pattern;
    case PartKind::kWild:
      if (pattern.find('?') == std::string_view::npos || IsAscii(name)) {
        return WildMatch(pattern, name);
      }
      return GitignoreComponentMatch(pattern, name);
    case PartKind::kAscii:
      if (IsAscii(name)) return AsciiMatch(pattern, name);
      return GitignoreComponentMatch(pattern, name);
    case PartKind::kGeneral:
      return GitignoreComponentMatch(pattern, name);
  }
  return false;
}

bool GitignoreSet::Matches(uint32_t index, const std::vector<std::string_view>& path,
                           bool is_dir) const {
  const Rule& rule = rules_[index];
  if (rule.never || (rule.dir_only && !is_dir)) return false;
  const size_t first = rule.first_part;
  const Part* parts = parts_.data() + first;
  // The common form "name" (any depth): only the last name can match.
  if (rule.parts == 2 && KindOf(parts[0]) == PartKind::kAnyFolders &&
      KindOf(parts[1]) != PartKind::kAnyFolders) {
    return PartMatches(first + 1, path.back());
  }
  const size_t base = domain_.size();
  return MatchSequence(
      rule.parts, path.size() - base,
      [&](size_t p) { return KindOf(parts[p]) == PartKind::kAnyFolders; },
      [&](size_t p, size_t t, size_t* dp, size_t* dt) {
        *dt = 1;
        *dp = 1;
        if (p == std::string_view::npos) return true;
        return PartMatches(first + p, path[base + t]);
      });
}

void GitignoreSet::Best(uint32_t head, const std::vector<std::string_view>& path, bool is_dir,
                        int64_t* best) const {
  for (uint32_t index = head; index != kNone; index = next_[index]) {
    if (static_cast<int64_t>(index) <= *best) return;
    if (Matches(index, path, is_dir)) {
      *best = index;
      return;
    }
  }
}

GitignoreResult GitignoreSet::Match(const std::vector<std::string_view>& path,
                                    bool is_dir) const {
  if (rules_.empty() || path.size() <= domain_.size()) return GitignoreResult::kNoMatch;
  for (size_t i = 0; i < domain_.size(); ++i) {
    if (path[i] != domain_[i]) return GitignoreResult::kNoMatch;
  }
  const std::string_view name = path.back();
  int64_t best = -1;
  if (by_part_) {
    for (size_t i = domain_.size(); i < path.size(); ++i) {
      if (uint32_t head = Find(KeyHash(kByPart, path[i])); head != kNone) {
        Best(head, path, is_dir, &best);
      }
    }
  }
  if (by_extension_) {
    const std::string_view ext = ExtensionOf(name);
    if (!ext.empty()) {
      if (uint32_t head = Find(KeyHash(kByExtension, ext)); head != kNone) {
        Best(head, path, is_dir, &best);
      }
    }
  }
  for (size_t size : prefix_sizes_) {
    if (size > name.size()) break;
    if (uint32_t head = Find(KeyHash(kByPrefix, name.substr(0, size))); head != kNone) {
      Best(head, path, is_dir, &best);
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
      if (!name.starts_with(Text(check.prefix_offset, check.prefix_size)) ||
          !name.ends_with(Text(check.suffix_offset, check.suffix_size))) {
        continue;
      }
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
  return rules_[static_cast<size_t>(best)].negate ? GitignoreResult::kInclude
                                                  : GitignoreResult::kExclude;
}

}  // namespace orvello::tools::builtin
