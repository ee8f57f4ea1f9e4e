// Names under which remote MCP tools are offered to the model: at most 64 characters of
// "a"-"z", "0"-"9" and "_", unique within one registry.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace orvello::mcpclient {

// The longest tool name a model API accepts.
inline constexpr size_t kMaxToolNameBytes = 64;

// Trimmed and lower-cased; "a"-"z" and "0"-"9" kept, every run of other characters (non-ASCII
// letters and digits included) one "_", "_" removed at both ends; "tool" when nothing is left.
std::string sanitizeName(std::string_view text);

// A name of at most `limit` bytes: the name itself when it fits, else its first limit - 9
// bytes, "_" and the first 8 hex digits of the SHA-256 of the whole name, so that two long
// names that share their beginning stay apart. REQUIRES: limit > 9.
std::string ShortenToolName(std::string_view name, size_t limit = kMaxToolNameBytes);

// The first of name, name + "_2", name + "_3", ... that is not taken, each cut by
// ShortenToolName so that the whole candidate (its suffix included) fits 64 bytes. An empty
// name is "mcp_tool".
std::string uniqueToolName(std::string_view name, const std::set<std::string, std::less<>>& taken);

}  // namespace orvello::mcpclient
