// The USER.md and SOUL.md profile files: free Markdown owned by the user, with one managed
// block between two marker lines in which the store keeps one line per active entry:
//
//   # USER
//
//   <!-- orvello-managed:start -->
//   - [user_aed66c754506] Prefers tabs (updated: 2024-05-01)
//   <!-- orvello-managed:end -->
//
// Everything before the start marker and after the end marker is the user's and is kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "longmemory/entry.h"

namespace orvello::longmemory {

inline constexpr std::string_view kProfileStartMarker = "<!-- orvello-managed:start -->";
inline constexpr std::string_view kProfileEndMarker = "<!-- orvello-managed:end -->";

// "# SOUL\n\n<start>\n<end>\n" for "soul", the same with "USER" for any other kind.
std::string DefaultProfileContent(std::string_view kind);

// The entries of every managed block of text, in file order. Each reads as an active entry of
// the kind and namespace with importance 7, confidence 0.9, source "user" and `read_at` as its
// creation and update time; the date in the line is not read back. Lines outside a block,
// lines not starting with "- [", and lines without an id or a text are ignored.
std::vector<Entry> ParseProfileEntries(std::string_view kind, std::string_view ns,
                                       std::string_view text, Time read_at);

// The file text with its managed block replaced by the active entries (markers appended when
// they are missing or out of order; a blank text becomes the default content). Each line is
// dated with the entry's update time, or `now` for an entry without one.
std::string RenderProfile(std::string_view text, std::string_view kind,
                          const std::vector<Entry>& entries, Time now);

// A profile entry is one line: each line break (CR, LF or CRLF) becomes one space.
std::string FoldLineBreaks(std::string_view text);

}  // namespace orvello::longmemory
