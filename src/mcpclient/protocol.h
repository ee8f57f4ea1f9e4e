// The MCP records the client exchanges with a server: who is talking (initialize), the tools
// a server lists, and the call of one tool with its result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvello::mcpclient {

// The protocol version offered in initialize.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
// The versions a server may answer with, newest first; any other ends the handshake.
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2025-11-25", "2025-06-18",
                                                                  "2025-03-26"};
bool IsSupportedProtocolVersion(std::string_view version);

// One side of a connection: {"name", "title"?, "version"}.
struct Implementation {
  std::string name;
  std::string title;
  std::string version;
};

void WriteJson(json::Writer& w, const Implementation& v);
void ReadJson(json::ObjectReader& r, Implementation& out);

struct InitializeResult {
  std::string protocol_version;
  Implementation server_info;
  std::string instructions;
};

void ReadJson(json::ObjectReader& r, InitializeResult& out);

struct ToolAnnotations {
  std::string title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
};

// A tool as the server describes it.
struct ToolInfo {
  std::string name;
  std::string title;
  std::string description;
  // The input schema's JSON text, compacted; "" when the server sent none (or null).
  std::string input_schema;
  std::optional<ToolAnnotations> annotations;
};

void ReadJson(json::ObjectReader& r, ToolInfo& out);

struct ListToolsResult {
  std::vector<ToolInfo> tools;
  std::string next_cursor;  // "" on the last page
};

void ReadJson(json::ObjectReader& r, ListToolsResult& out);

// One item of a tool result's content.
struct ContentItem {
  std::string type;  // "text", "image", "audio", "resource_link", "resource", ...
  std::string text;  // the text of a "text" item
  std::string json;  // the item's JSON as received, compacted
};

struct CallToolParams {
  std::string name;
  // The arguments: the JSON text of an object.
  std::string arguments = "{}";
  // When not empty, the JSON text of an object sent as "_meta" (a "progressToken", say).
  std::string meta;
};

struct CallToolResult {
  std::vector<ContentItem> content;
  // The JSON text of the structured content, compacted; absent when the server sent none.
  std::optional<std::string> structured_content;
  bool is_error = false;
};

void ReadJson(json::ObjectReader& r, CallToolResult& out);

namespace internal {
// The element texts of a JSON array text (which must be valid JSON), white space around them
// left out.
std::vector<std::string_view> SplitArray(std::string_view array_text);
}  // namespace internal

}  // namespace orvello::mcpclient
