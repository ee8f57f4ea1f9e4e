#include "tools/builtin/html_text.h"

#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace orvello::tools::builtin {

namespace {

// Bump allocation for one parse. Freeing the tree node by node (gumbo_destroy_output) recurses
// once per nesting level and overflows the stack on deeply nested pages; the arena is dropped
// whole instead. What the parser frees while it works stays allocated until then, which costs
// a few times the page's size at most.
//
// The arena is also how a parse is given up: the HTML tree construction rules make some
// nestings cost time quadratic in their depth (a megabyte of nested div elements takes about a
// minute), and the parser has no way to stop. Every few hundred allocations the arena looks at
// the call's context; once it has ended, the allocation jumps back out of the parser (see
// ParseWithin). Nothing the parser holds needs freeing: all of it lives in the arena.
class Arena {
 public:
  explicit Arena(const ContextPtr& ctx) : ctx_(ctx) {}
  ~Arena() {
    // Standard blocks go back to the pool: the next parse reuses pages that are already
    // mapped instead of faulting fresh ones in.
    BlockPool& pool = Pool();
    std::lock_guard lock(pool.mu);
    for (Block& b : blocks_) {
      if (pool.blocks.size() >= kPooledBlocks) break;
      pool.blocks.push_back(std::move(b));
    }
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  static void* Allocate(void* self, size_t size) { return static_cast<Arena*>(self)->Take(size); }
  static void Release(void*, void*) {}

  // Where Take jumps when the context has ended; set by ParseWithin.
  std::jmp_buf* abort_to = nullptr;

 private:
  static constexpr unsigned kCheckEvery = 256;
  // Kept between parses, for the whole process: 8 MiB, about what a 1 MiB page needs.
  static constexpr size_t kPooledBlocks = 32;

  using Block = std::unique_ptr<unsigned char[]>;
  struct BlockPool {
    std::mutex mu;
    std::vector<Block> blocks;  // guarded by mu
  };
  static BlockPool& Pool() {
    static BlockPool* pool = new BlockPool;  // never destroyed: arenas may outlive statics
    return *pool;
  }

  static constexpr size_t kBlock = 256 * 1024;
  static constexpr size_t kAlign = alignof(std::max_align_t);

  void* Take(size_t size) {
    if (++count_ % kCheckEvery == 0 && abort_to != nullptr && ctx_ != nullptr && ctx_->Done()) {
      std::longjmp(*abort_to, 1);
    }
    size = (std::max<size_t>(size, 1) + kAlign - 1) & ~(kAlign - 1);
    if (size > kBlock / 4) {
      // Large pieces (the parser's growing buffers) get memory of their own, so that a
      // block's unused tail stays small.
      large_.push_back(std::make_unique_for_overwrite<unsigned char[]>(size));
      return large_.back().get();
    }
    if (left_ < size) {
      Block block;
      {
        BlockPool& pool = Pool();
        std::lock_guard lock(pool.mu);
        if (!pool.blocks.empty()) {
          block = std::move(pool.blocks.back());
          pool.blocks.pop_back();
        }
      }
      if (block == nullptr) block = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
      blocks_.push_back(std::move(block));
      next_ = blocks_.back().get();
      left_ = kBlock;
    }
    void* p = next_;
    next_ += size;
    left_ -= size;
    return p;
  }

  const ContextPtr& ctx_;
  unsigned count_ = 0;
  std::vector<Block> blocks_;  // of kBlock bytes each
  std::vector<Block> large_;
  unsigned char* next_ = nullptr;
  size_t left_ = 0;
};

// Parses into the arena; nullptr when the parse was given up or failed. Only trivially
// destructible objects live in this frame, and only the parser's C frames and the arena's
// allocation lie between it and the jump, so leaving them by longjmp skips no destructor.
GumboOutput* ParseWithin(Arena& arena, const GumboOptions& options, std::string_view html) {
  std::jmp_buf env;
  if (setjmp(env) != 0) {
    arena.abort_to = nullptr;
    return nullptr;
  }
  arena.abort_to = &env;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  arena.abort_to = nullptr;
  return out;
}

bool LooksLikeHTML(std::string_view body, std::string_view content_type) {
  if (text::ToLower(content_type).find("html") != std::string::npos) return true;
  std::string head(body.substr(0, 512));
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return head.find("<html") != std::string::npos;
}

bool IsElement(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

bool IsSkipped(GumboTag tag) {
  return tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE ||
         tag == GUMBO_TAG_NOSCRIPT || tag == GUMBO_TAG_SVG;
}

bool IsBlock(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_SECTION:
      return true;
    default:
      return false;
  }
}

const GumboVector* Children(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (IsElement(n)) return &n->v.element.children;
  return nullptr;
}

// The text of a subtree in document order; block elements add a line feed before and after
// their content.
std::string CollectText(const GumboNode* root, size_t size_hint = 0) {
  std::string out;
  out.reserve(size_hint);
  struct Item {
    const GumboNode* node;  // nullptr: the line feed that closes a block
  };
  std::vector<Item> stack{{root}};
  while (!stack.empty()) {
    const GumboNode* n = stack.back().node;
    stack.pop_back();
    if (n == nullptr) {
      out.push_back('\n');
      continue;
    }
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        out.append(n->v.text.text);
        continue;
      case GUMBO_NODE_COMMENT:
        continue;
      default:
        break;
    }
    if (IsElement(n)) {
      const GumboTag tag = n->v.element.tag;
      if (IsSkipped(tag)) continue;
      if (IsBlock(tag)) {
        out.push_back('\n');
        stack.push_back({nullptr});
      }
    }
    if (const GumboVector* kids = Children(n)) {
      for (unsigned i = kids->length; i > 0; --i) {
        stack.push_back({static_cast<const GumboNode*>(kids->data[i - 1])});
      }
    }
  }
  return out;
}

// The first title element with text, in document order; title elements are not searched
// inside.
std::string FindTitle(const GumboNode* root) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (IsElement(n) && n->v.element.tag == GUMBO_TAG_TITLE) {
      std::string title(text::TrimSpace(CollectText(n)));
      if (!title.empty()) return title;
      continue;
    }
    if (const GumboVector* kids = Children(n)) {
      for (unsigned i = kids->length; i > 0; --i) {
        stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
      }
    }
  }
  return "";
}

// Each byte that does not form valid UTF-8 as one U+FFFD.
std::string ValidUTF8PerByte(std::string_view s) { return text::FromRunes(text::ToRunes(s)); }

}  // namespace

std::string NormalizeSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;  // white space seen since the last word
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t size = 1;
    bool space;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      text::DecodedRune r = text::DecodeRune(s.substr(i));
      size = r.size;
      space = text::IsSpace(r.rune);
    }
    if (space) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

LimitedString LimitString(std::string_view s, size_t max_chars) {
  std::string_view trimmed = text::TrimSpace(s);
  std::string_view kept = text::TruncateRunes(trimmed, max_chars);
  return {std::string(kept), kept.size() < trimmed.size()};
}

ReadableText ExtractReadableText(const ContextPtr& ctx, std::string_view body,
                                 std::string_view content_type) {
  std::string fixed;
  std::string_view utf8 = body;
  if (!text::ValidUTF8(body)) {
    fixed = ValidUTF8PerByte(body);
    utf8 = fixed;
  }
  if (!LooksLikeHTML(body, content_type)) {
    return {NormalizeSpace(utf8), ""};
  }
  Arena arena(ctx);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::Allocate;
  options.deallocator = &Arena::Release;
  options.userdata = &arena;
  options.max_errors = 0;  // errors are not used; recording them only costs memory
  GumboOutput* out = ParseWithin(arena, options, utf8);
  if (out == nullptr || out->document == nullptr) return {NormalizeSpace(utf8), ""};
  ReadableText r;
  // The text of a page is never longer than the page.
  r.text = NormalizeSpace(CollectText(out->document, utf8.size()));
  r.title = FindTitle(out->document);
  return r;
}

}  // namespace orvello::tools::builtin
