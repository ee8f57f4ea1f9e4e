/*
 * Byte-pair encodings built from embedded tables. Load parses a header, a split pattern and the
 * token list into an open-addressing hash table keyed by token bytes. Text is first made valid
 * UTF-8 and cut into pieces by the compiled PCRE2 pattern. A piece that is not itself a token is
 * merged pairwise, lowest rank first, by rescanning when short or through a heap when long; the
 * ranks of the final parts are the token ids. Each built-in encoding is built at most once, on
 * first request, and then kept for the life of the program.
 */
#include "tokenizer/tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include "base/text.h"
#include "tokenizer/tables.h"

namespace orvello::tokenizer {
namespace {

// Marks "no such token". Pairs carrying it are never chosen, so merging stops once every remaining
// pair has it.
constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();

// Pieces longer than this merge through a heap (O(n log n)); shorter ones by rescanning, which
// is faster for the few bytes of an ordinary word.
constexpr size_t kHeapMergeFrom = 128;

// The reference encoder's \s is Unicode White_Space; PCRE2's \s under UCP also takes U+180E.
// Patterns are therefore rewritten with this class spelled out.
constexpr std::string_view kWhiteSpace =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

// Table and pattern errors end the process; loading has no error return.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "orvello: tokenizer table: %s\n", what);
  std::abort();
}

// Copies pat, replacing \s and \S with kWhiteSpace while tracking bracket classes. Example: "\s+"
// becomes "[…]+", while "[\s\d]" gets the class members inserted bare.
std::string RewriteWhiteSpace(std::string_view pat) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pat.size(); i++) {
    const char c = pat[i];
    // Other escapes are copied as a pair, so an escaped bracket neither opens nor closes a class.
    if (c == '\\' && i + 1 < pat.size()) {
      const char n = pat[++i];
      if (n == 's') {
        out += in_class ? std::string(kWhiteSpace) : "[" + std::string(kWhiteSpace) + "]";
      } else if (n == 'S') {
        if (in_class) Broken("\\S inside a class");
        out += "[^" + std::string(kWhiteSpace) + "]";
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A "^" and a leading "]" right after "[" are copied at once, so "[]a]" stays a single class
      // up to its second "]".
      if (i + 1 < pat.size() && pat[i + 1] == '^') out += pat[++i];
      if (i + 1 < pat.size() && pat[i + 1] == ']') out += pat[++i];  // a literal "]" first
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

uint32_t ReadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian hosts only (x86-64)
}

uint16_t ReadU16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Mixes in the length first, then each 8-byte word; the last 0 to 7 bytes are zero-padded into one
// final word.
uint64_t HashBytes(const char* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 32);
}

class BPEEncoding final : public Encoding {
 public:
  BPEEncoding(std::string_view name, std::string_view table) : name_(name) { Load(table); }
  ~BPEEncoding() override {
    if (code_ != nullptr) pcre2_code_free(code_);
  }

  std::string_view Name() const override { return name_; }

  size_t CountOrdinary(std::string_view text) const override {
    size_t count = 0;
    Split(text, [&](std::string_view piece) { count += CountPiece(piece); });
    return count;
  }

  std::vector<uint32_t> EncodeOrdinary(std::string_view text) const override {
    std::vector<uint32_t> out;
    Split(text, [&](std::string_view piece) { EncodePiece(piece, out); });
    return out;
  }

 private:
  // The token's length sits in the two bytes before offset. Every real token starts at byte 18 or
  // later, so offset 0 can mark an empty slot.
  struct Slot {
    uint32_t offset = 0;  // of the token's bytes in the table; 0 = empty
    uint32_t rank = 0;
  };

  // Layout: "OTK1", u32 pattern length, the pattern, u32 token count, then per token a u32 rank, a
  // u16 length and the bytes. table_ is a view into t, so t must outlive the encoding.
  void Load(std::string_view t) {
    if (t.size() < 12 || t.substr(0, 4) != "OTK1") Broken("bad header");
    table_ = t;
    size_t at = 4;
    const uint32_t pat_len = ReadU32(t.data() + at);
    at += 4;
    const std::string pattern = RewriteWhiteSpace(t.substr(at, pat_len));
    at += pat_len;
    const uint32_t count = ReadU32(t.data() + at);
    at += 4;
    // Example: count 3 needs 6, so cap is 8 and mask_ is 7. The table is at most half full, so
    // every probe reaches an empty slot.
    size_t cap = 1;
    while (cap < static_cast<size_t>(count) * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (uint32_t i = 0; i < count; i++) {
      if (at + 6 > t.size()) Broken("truncated");
      const uint32_t rank = ReadU32(t.data() + at);
      const uint16_t len = ReadU16(t.data() + at + 4);
      at += 6;
      if (at + len > t.size()) Broken("truncated token");
      Insert(static_cast<uint32_t>(at), len, rank);
      at += len;
    }
    int err = 0;
    PCRE2_SIZE err_at = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &err, &err_at, nullptr);
    if (code_ == nullptr) Broken("pattern does not compile");
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  }

  // Linear probing: duplicate token bytes get separate slots, and Rank finds the one inserted
  // first.
  void Insert(uint32_t offset, uint16_t len, uint32_t rank) {
    size_t i = HashBytes(table_.data() + offset, len) & mask_;
    while (slots_[i].offset != 0) i = (i + 1) & mask_;
    slots_[i] = {offset, rank};
  }

  // Probes from the hash slot until the length and bytes match, or an empty slot answers kNoRank.
  // With count 0, the single slot is empty.
  uint32_t Rank(const char* p, size_t n) const {
    size_t i = HashBytes(p, n) & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.offset == 0) return kNoRank;
      if (ReadU16(table_.data() + s.offset - 2) == n &&
          std::memcmp(table_.data() + s.offset, p, n) == 0) {
        return s.rank;
      }
      i = (i + 1) & mask_;
    }
  }

  template <class Fn>
  void Split(std::string_view text, Fn&& fn) const {
    // Pieces passed to fn may point into valid, so they last only for the call.
    std::string valid;
    if (!text::ValidUTF8(text)) {
      valid = text::ToValidUTF8(text);  // one U+FFFD per malformed byte
      text = valid;
    }
    struct MatchData {
      pcre2_match_data* md;
      ~MatchData() { pcre2_match_data_free(md); }
    } m{pcre2_match_data_create_from_pattern(code_, nullptr)};
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE start = 0;
    while (start < text.size()) {
      const int rc = jit_ ? pcre2_jit_match(code_, subject, text.size(), start, 0, m.md, nullptr)
                          : pcre2_match(code_, subject, text.size(), start, PCRE2_NO_UTF_CHECK,
                                        m.md, nullptr);
      if (rc < 0) break;  // no further piece
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
      if (ov[1] == ov[0]) {  // an empty match cannot make progress; step one character
        start = ov[1] + 1;
        // Continuation bytes (10xxxxxx) are skipped, so start lands on the next character; before
        // a two-byte "é", start moves two bytes.
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
          start++;
        }
        continue;
      }
      fn(text.substr(ov[0], ov[1] - ov[0]));
      start = ov[1];
    }
  }

  // Boundaries of the merged parts of piece (offsets, first 0, last piece.size()).
  void Merge(std::string_view piece, std::vector<size_t>& bounds) const {
    const size_t n = piece.size();
    bounds.clear();
    if (n >= kHeapMergeFrom) {
      MergeWithHeap(piece, bounds);
      return;
    }
    // (start, rank of the pair starting here)
    struct Part {
      size_t start;
      uint32_t rank;
    };
    // Short pieces have n below 128, so their n+1 entries fit in the array.
    Part parts[kHeapMergeFrom + 1];
    size_t len = 0;
    // parts[i].rank is the rank of part i joined with part i+1; parts start as single bytes. The
    // last two entries are the final byte and the end marker.
    for (size_t i = 0; i + 1 < n; i++) parts[len++] = {i, Rank(piece.data() + i, 2)};
    parts[len++] = {n - 1, kNoRank};
    parts[len++] = {n, kNoRank};
    // Called before removal, so after joining i and i+1 the joined part plus its right neighbour
    // spans start i to start i+3. For "abc" where "ab" wins: Rank of bytes 0–3, then entry 1 is
    // removed, leaving {0,"abc"},{2},{3}.
    auto pair_rank = [&](size_t i) {
      if (i + 3 >= len) return kNoRank;
      return Rank(piece.data() + parts[i].start, parts[i + 3].start - parts[i].start);
    };
    for (;;) {
      uint32_t min_rank = kNoRank;
      size_t min_i = 0;
      for (size_t i = 0; i + 1 < len; i++) {
        if (parts[i].rank < min_rank) {
          min_rank = parts[i].rank;
          min_i = i;
        }
      }
      if (min_rank == kNoRank) break;
      // The left neighbour's pair now includes the merged part, so it is ranked again.
      if (min_i > 0) parts[min_i - 1].rank = pair_rank(min_i - 1);
      parts[min_i].rank = pair_rank(min_i);
      std::memmove(&parts[min_i + 1], &parts[min_i + 2], (len - min_i - 2) * sizeof(Part));
      len--;
    }
    for (size_t i = 0; i < len; i++) bounds.push_back(parts[i].start);
  }

  // The same merge order (lowest rank first, leftmost on ties) over a linked list and a heap
  // with lazy deletion, for long pieces.
  void MergeWithHeap(std::string_view piece, std::vector<size_t>& bounds) const {
    const size_t n = piece.size();
    std::vector<size_t> next(n), prev(n);
    std::vector<uint32_t> version(n, 0);
    std::vector<bool> alive(n, true);
    for (size_t i = 0; i < n; i++) {
      next[i] = i + 1;
      prev[i] = i == 0 ? SIZE_MAX : i - 1;
    }
    struct Entry {
      uint32_t rank;
      size_t start;
      uint32_t version;
      // Ordered by rank, then start, so the min-heap pops the lowest rank and the leftmost among
      // equals, matching the strict < of the rescan.
      bool operator>(const Entry& o) const {
        return rank != o.rank ? rank > o.rank : start > o.start;
      }
    };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    // The part starting at i ends at next[i]; the pair (i, next[i]) ends at next[next[i]].
    auto pair_rank = [&](size_t i) {
      const size_t j = next[i];
      if (j >= n) return kNoRank;
      return Rank(piece.data() + i, next[j] - i);
    };
    for (size_t i = 0; i + 1 < n; i++) {
      const uint32_t r = pair_rank(i);
      if (r != kNoRank) heap.push({r, i, 0});
    }
    while (!heap.empty()) {
      const Entry e = heap.top();
      heap.pop();
      // Entries are stale once their start has been merged away or its version has moved on since
      // the push.
      if (!alive[e.start] || e.version != version[e.start]) continue;
      const size_t i = e.start, j = next[i];
      alive[j] = false;
      next[i] = next[j];
      if (next[i] < n) prev[next[i]] = i;
      // Bumping the versions of i and its left neighbour invalidates their old pair entries, whose
      // spans have changed.
      version[i]++;
      if (const uint32_t r = pair_rank(i); r != kNoRank) heap.push({r, i, version[i]});
      if (prev[i] != SIZE_MAX) {
        const size_t p = prev[i];
        version[p]++;
        if (const uint32_t r = pair_rank(p); r != kNoRank) heap.push({r, p, version[p]});
      }
    }
    for (size_t i = 0; i < n; i = next[i]) bounds.push_back(i);
    bounds.push_back(n);
  }

  // A single byte or a whole-piece token counts as 1 without merging. bounds is per thread, so
  // repeated counts reuse its storage and concurrent calls never share it.
  size_t CountPiece(std::string_view piece) const {
    if (piece.size() == 1 || Rank(piece.data(), piece.size()) != kNoRank) return 1;
    thread_local std::vector<size_t> bounds;
    Merge(piece, bounds);
    return bounds.size() - 1;
  }

  // Otherwise each merged part's rank is appended in order.
  void EncodePiece(std::string_view piece, std::vector<uint32_t>& out) const {
    if (const uint32_t r = Rank(piece.data(), piece.size()); r != kNoRank) {
      out.push_back(r);
      return;
    }
    std::vector<size_t> bounds;
    Merge(piece, bounds);
    for (size_t i = 0; i + 1 < bounds.size(); i++) {
      out.push_back(Rank(piece.data() + bounds[i], bounds[i + 1] - bounds[i]));
    }
  }

  std::string name_;
  std::string_view table_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

struct Builtin {
  std::string_view name;
  std::string_view (*table)();
  std::once_flag once;
  std::unique_ptr<BPEEncoding> encoding;
};

Builtin& Cl100k() {
  static Builtin b{"cl100k_base", internal::Cl100kTable, {}, {}};
  return b;
}

Builtin& O200k() {
  static Builtin b{"o200k_base", internal::O200kTable, {}, {}};
  return b;
}

// Concurrent first callers wait for the single build. An empty table leaves encoding null for
// good, so lookups answer nullptr.
const Encoding* Load(Builtin& b) {
  std::call_once(b.once, [&b] {
    const std::string_view table = b.table();
    if (!table.empty()) b.encoding = std::make_unique<BPEEncoding>(b.name, table);
  });
  return b.encoding.get();
}

}  // namespace

const Encoding* GetEncoding(std::string_view name) {
  if (name == "cl100k_base") return Load(Cl100k());
  if (name == "o200k_base") return Load(O200k());
  return nullptr;
}

std::string_view EncodingNameForModel(std::string_view model) {
  struct Prefix {
    std::string_view prefix;
    std::string_view encoding;
  };
  // The first matching prefix wins, so "gpt-4o" must precede "gpt-4": "gpt-4o-mini" gives
  // o200k_base, "gpt-4-turbo" gives cl100k_base.
  static constexpr Prefix kPrefixes[] = {
      {"gpt-4o", "o200k_base"},         {"gpt-4.1", "o200k_base"},
      {"gpt-4.5", "o200k_base"},        {"gpt-5", "o200k_base"},
      {"chatgpt-4o", "o200k_base"},     {"o1", "o200k_base"},
      {"o3", "o200k_base"},             {"o4", "o200k_base"},
      {"gpt-4", "cl100k_base"},         {"gpt-3.5", "cl100k_base"},
      {"gpt-35", "cl100k_base"},        {"text-embedding-3", "cl100k_base"},
      {"text-embedding-ada-002", "cl100k_base"}, {"davinci-002", "cl100k_base"},
      {"babbage-002", "cl100k_base"},
  };
  // Example: " GPT-4.1 " becomes "gpt-4.1" and gives o200k_base.
  const std::string name = text::ToLower(text::TrimSpace(model));
  for (const Prefix& p : kPrefixes) {
    if (std::string_view(name).starts_with(p.prefix)) return p.encoding;
  }
  return "";
}

// nullptr when the model matches no prefix or its encoding's table is empty.
const Encoding* EncodingForModel(std::string_view model) {
  const std::string_view name = EncodingNameForModel(model);
  return name.empty() ? nullptr : GetEncoding(name);
}

}  // namespace orvello::tokenizer
