/*
 * Turns the MCP handshake, tool list and tool call answers into the structs of protocol.h through
 * json::ObjectReader. Schemas, structured content and content items are kept as compacted JSON
 * text beside the few fields read out of them. The CallToolResult reader pairs each object ForEach
 * yields with the raw element text SplitArray cut out of the same array, matched by position.
 */
#include "mcpclient/protocol.h"

#include <algorithm>

namespace orvello::mcpclient {

// Exact, case-sensitive comparison against each listed version, so any date not in the list, even
// a newer one, gives false.
bool IsSupportedProtocolVersion(std::string_view version) {
  return std::ranges::find(kSupportedProtocolVersions, version) !=
         std::end(kSupportedProtocolVersions);
}

void WriteJson(json::Writer& w, const Implementation& v) {
  // FieldOmitEmpty leaves out an empty title, so name "a", title "", version "1" writes
  // {"name":"a","version":"1"}.
  w.BeginObject().Field("name", v.name).FieldOmitEmpty("title", v.title);
  w.Field("version", v.version).EndObject();
}

void ReadJson(json::ObjectReader& r, Implementation& out) {
  r.Get("name", out.name);
  r.Get("title", out.title);
  r.Get("version", out.version);
}

void ReadJson(json::ObjectReader& r, InitializeResult& out) {
  r.Get("protocolVersion", out.protocol_version);
  json::ObjectReader info = r.Object("serverInfo");
  ReadJson(info, out.server_info);
  r.Get("instructions", out.instructions);
}

namespace {

// The compacted text of a raw member; "" when it is absent or null.
std::string RawMember(json::ObjectReader& r, std::string_view key) {
  std::string raw;
  // Null counts as absent, so "inputSchema": null yields "" just as a missing member does; when
  // compacting fails the raw text is returned unchanged.
  if (!r.GetRaw(key, raw) || raw == "null") return "";
  Result<std::string> compact = json::Compact(raw);
  return compact ? *compact : raw;
}

}  // namespace

void ReadJson(json::ObjectReader& r, ToolInfo& out) {
  r.Get("name", out.name);
  r.Get("title", out.title);
  r.Get("description", out.description);
  out.input_schema = RawMember(r, "inputSchema");
  // Probing with GetRaw first keeps annotations unset, rather than an empty struct, when the
  // member is missing or null; each hint stays nullopt unless the server sent it.
  if (std::string raw; r.GetRaw("annotations", raw) && raw != "null") {
    json::ObjectReader ar = r.Object("annotations");
    ToolAnnotations ann;
    ar.Get("title", ann.title);
    ar.Get("readOnlyHint", ann.read_only_hint);
    ar.Get("destructiveHint", ann.destructive_hint);
    ar.Get("idempotentHint", ann.idempotent_hint);
    ar.Get("openWorldHint", ann.open_world_hint);
    out.annotations = std::move(ann);
  }
}

void ReadJson(json::ObjectReader& r, ListToolsResult& out) {
  r.ForEach("tools", [&out](json::ObjectReader& tool) {
    ToolInfo info;
    ReadJson(tool, info);
    out.tools.push_back(std::move(info));
  });
  r.Get("nextCursor", out.next_cursor);
}

void ReadJson(json::ObjectReader& r, CallToolResult& out) {
  r.Get("isError", out.is_error);
  if (std::string structured = RawMember(r, "structuredContent"); !structured.empty()) {
    out.structured_content = std::move(structured);
  }
  std::string content;
  // Absent or null content leaves the list empty; text that is not valid JSON also returns here,
  // because SplitArray expects valid JSON.
  if (!r.GetRaw("content", content) || content == "null") return;
  if (!json::Valid(content)) return;
  std::vector<std::string_view> items = internal::SplitArray(content);
  size_t i = 0;
  // i counts the objects ForEach visits, so item i takes the i-th element text; the bound check
  // keeps a count mismatch from indexing past items.
  bool all_objects = r.ForEach("content", [&](json::ObjectReader& item) {
    ContentItem c;
    item.Get("type", c.type);
    if (c.type == "text") item.Get("text", c.text);
    if (i < items.size()) {
      Result<std::string> compact = json::Compact(items[i]);
      c.json = compact ? *compact : std::string(items[i]);
    }
    ++i;
    out.content.push_back(std::move(c));
  });
  if (!all_objects)
    r.SetError(Error("json: field " + r.PathOf("content") + " is not an array of objects"));
}

namespace internal {

// Scans one level deep, tracking string state and nesting depth, and cuts at commas and the
// closing bracket at depth 0. Example: [ 1 , {"a":[2]} ] gives "1" (trailing space trimmed) and
// {"a":[2]}, whose inner ] only lowers depth from 2 to 1.
std::vector<std::string_view> SplitArray(std::string_view s) {
  std::vector<std::string_view> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  if (i >= s.size() || s[i] != '[') return out;
  ++i;
  int depth = 0;
  bool in_string = false;
  size_t start = std::string_view::npos;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skipping the character after a backslash keeps an escaped quote from ending the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (start == std::string_view::npos) {
      if (space(c)) continue;
      // Reached only before an element starts, so [] or [ ] returns an empty vector.
      if (c == ']' && depth == 0) break;  // empty array
      start = i;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || (c == ']' && depth > 0)) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {
      size_t end = i;
      while (end > start && space(s[end - 1])) --end;
      out.push_back(s.substr(start, end - start));
      start = std::string_view::npos;
      if (c == ']') break;
    }
  }
  return out;
}

}  // namespace internal
}  // namespace orvello::mcpclient
