// The offload store: content too long for the model's context (and the tape) goes into a
// file of its own under <root>/<session>/, and the caller keeps a head-and-tail projection
// plus a MemoryRef through which read_memory fetches the whole content again.
//
// The store holds nothing but its root, so any number of tasks may save and read at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "types/types.h"

namespace orvello::memory {

// Content longer than this many bytes is offloaded.
inline constexpr size_t kOffloadThresholdBytes = 24576;
// A projection keeps at most this many characters whole ...
inline constexpr size_t kProjectionMaxRunes = 12000;
// ... otherwise this many from each end.
inline constexpr size_t kProjectionHeadRunes = 6000;
inline constexpr size_t kProjectionTailRunes = 6000;
inline constexpr size_t kMaxSegmentBytes = 80;
inline constexpr size_t kDigestPrefixDigits = 12;

inline constexpr std::string_view kProjectionHeadTail = "head_tail";

struct SaveOptions {
  std::string session_id;
  std::string turn_id;
  // "user_input", "assistant_message", "tool_<name>" or "tool_result".
  std::string source;
};

struct Projection {
  std::string content;  // what the caller shows instead of the full content
  types::MemoryRef ref;
};

struct ReadResult {
  std::string content;
  types::MemoryRef ref;
};

bool ShouldOffload(std::string_view content);

class Store {
 public:
  // A store without a root: every save and read answers "memory store is not configured".
  Store() = default;
  // Kept in clean form; a blank folder leaves the store unconfigured.
  explicit Store(std::string_view root);

  const std::string& Root() const { return root_; }

  // Writes the content byte for byte to <session>/<turn>-<source>-<digest12>.txt under the
  // root (saving the same content under the same names again replaces the file) and answers
  // its reference and projection.
  Result<Projection> Save(const ContextPtr& ctx, std::string_view content,
                          const SaveOptions& options) const;

  // Reads back the content of a memory id. Bytes that are not valid UTF-8 come back as
  // U+FFFD, one per byte; the reference's digest and sizes are those of the content handed
  // back. (For such content they differ from the reference Save gave, which describes the
  // bytes stored.)
  Result<ReadResult> Read(const ContextPtr& ctx, std::string_view memory_id) const;

 private:
  std::string root_;
};

std::shared_ptr<Store> NewStore(std::string_view root);

// The one-line stand-in for content offloaded in an older turn.
std::string Pointer(const types::MemoryRef& ref);

namespace internal {
// The content itself when it has at most 12,000 characters; else its first and last 6,000
// characters around a marker naming the reference. Malformed bytes count as one character
// each and come out as U+FFFD in the shortened form.
std::string HeadTail(std::string_view content, const types::MemoryRef& ref);

// A text usable as one file-name element: runs of anything but [A-Za-z0-9._-] become "_",
// "._-" are trimmed from the ends, at most 80 bytes. Blank gives ""; nothing left gives
// "memory_<unix nanoseconds>".
std::string SanitizeSegment(std::string_view text);
// The line count of a reference: line feeds plus one, 0 for empty content.
int64_t OriginalLines(std::string_view content);
}  // namespace internal

}  // namespace orvello::memory
