/*
 * Reads and rewrites the managed block of a Markdown profile file. ParseProfileEntries scans every
 * marker-delimited block line by line and turns each "- [id] text" line into an active Entry.
 * RenderProfile takes the first start and end marker, or appends a fresh pair, and replaces what
 * lies between them with one dated line per active entry, keeping the user's text on both sides.
 * The " (updated: ...)" suffix that rendering writes is cut again when parsing, so a rendered file
 * reads back to the same texts.
 */
#include "longmemory/profile.h"

#include "base/text.h"

namespace orvello::longmemory {
namespace {

constexpr std::string_view kLinePrefix = "- [";
constexpr std::string_view kUpdatedMark = " (updated: ";

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string DefaultProfileContent(std::string_view kind) {
  const std::string_view heading = kind == kKindSoul ? "SOUL" : "USER";
  std::string out = "# ";
  out.append(heading).append("\n\n");
  out.append(kProfileStartMarker).append("\n");
  out.append(kProfileEndMarker).append("\n");
  return out;
}

std::vector<Entry> ParseProfileEntries(std::string_view kind, std::string_view ns,
                                       std::string_view text, Time read_at) {
  std::vector<Entry> out;
  bool inside = false;
  size_t pos = 0;
  // The <= lets the text after the last newline be read too. A trailing newline yields one final
  // empty line, then end + 1 passes size and ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text::TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line == kProfileStartMarker) {
      inside = true;
      continue;
    }
    if (line == kProfileEndMarker) {
      inside = false;
      continue;
    }
    // A start marker with no end keeps the block open to the end of the text. Leading spaces
    // before "- [" are allowed, since the line was trimmed first.
    if (!inside || !line.starts_with(kLinePrefix)) continue;
    const std::string_view rest = line.substr(kLinePrefix.size());
    const size_t close = rest.find(']');
    // Needs at least one character after the bracket, so "- [user_1]" gives no entry.
    if (close == std::string_view::npos || close + 1 >= rest.size()) continue;
    const std::string_view id = rest.substr(0, close);
    std::string_view body = text::TrimSpace(rest.substr(close + 1));
    // Only a body ending in ')' loses a date, cut at the last mark: "x (updated: y) z (updated:
    // 2020-01-01)" keeps "x (updated: y) z", while "a (b)" has no mark and stays whole.
    if (body.ends_with(")")) {
      if (size_t mark = body.rfind(kUpdatedMark); mark != std::string_view::npos) {
        body = text::TrimSpace(body.substr(0, mark));
      }
    }
    if (body.empty()) continue;
    Entry e;
    e.id = std::string(id);
    e.namespace_ = std::string(ns);
    e.kind = std::string(kind);
    e.text = std::string(body);
    e.importance = 7;
    e.confidence = 0.9;
    e.source = std::string(kDefaultSource);
    e.status = std::string(kStatusActive);
    e.created_at = read_at;
    e.updated_at = read_at;
    out.push_back(std::move(e));
  }
  return out;
}

std::string RenderProfile(std::string_view text, std::string_view kind,
                          const std::vector<Entry>& entries, Time now) {
  std::string base;
  if (text::TrimSpace(text).empty()) {
    base = DefaultProfileContent(kind);
  } else {
    base = std::string(text);
  }
  size_t start = base.find(kProfileStartMarker);
  size_t end = base.find(kProfileEndMarker);
  if (start == std::string::npos || end == std::string::npos || end < start) {
    // The appended pair is the block. Taking the first markers of the text instead would
    // copy the user's text between a stray end marker and the block into the file once more
    // at every write.
    base = std::string(TrimTrailingNewlines(base));
    // start is the index the start marker takes after the two newlines appended next, and end the
    // index of the end marker, exactly as if both had been found.
    start = base.size() + 2;
    base.append("\n\n").append(kProfileStartMarker).append("\n");
    end = base.size();
    base.append(kProfileEndMarker).append("\n");
  }

  std::string block(kProfileStartMarker);
  block.push_back('\n');
  for (const Entry& e : entries) {
    // An entry with an empty status counts as active.
    if (!e.status.empty() && e.status != kStatusActive) continue;
    block.append(kLinePrefix).append(e.id).append("] ");
    block.append(text::TrimSpace(e.text));
    block.append(kUpdatedMark).append(DayText(e.updated_at.IsZero() ? now : e.updated_at));
    block.append(")\n");
  }
  block.append(kProfileEndMarker);

  const std::string_view all(base);
  // Trailing newlines before the block and after the end marker are dropped, giving one blank line
  // before the block and one final newline. Text after the end marker keeps its leading newlines,
  // so "<end>\n\nafter\n\n\n" ends as "<end>\n\nafter\n".
  std::string out(TrimTrailingNewlines(all.substr(0, start)));
  out.append("\n\n").append(block);
  out.append(TrimTrailingNewlines(all.substr(end + kProfileEndMarker.size())));
  out.push_back('\n');
  return out;
}

std::string FoldLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      // A CRLF pair is one break and becomes one space, not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(' ');
    } else if (c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvello::longmemory
