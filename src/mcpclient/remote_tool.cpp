/*
 * Builds RemoteTool objects from a server's tool descriptions and runs them. The factory fixes the
 * schema and the read/write class once, and Description and the permission methods derive from
 * those values. Run checks the server's permission switches, normalises the arguments, forwards
 * the call through the shared Session and turns the answer into a result envelope via
 * formatToolResult. Read or write is decided from the lowercase tool name against two verb lists,
 * and write is the default.
 */
#include "mcpclient/remote_tool.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tools/envelope.h"

namespace orvello::mcpclient {
namespace {

constexpr std::string_view kWriteVerbs[] = {"create", "update", "edit",   "delete", "import",
                                            "move",   "add",    "remove", "write"};
constexpr std::string_view kReadVerbs[] = {"list", "read", "get", "search", "fetch", "find"};

// The verb begins the name, stands between underscores in it, or ends it after one.
bool VerbMatches(std::string_view name, std::string_view verb) {
  // Examples: "get_page" matches "get" at the start, "bulk_delete_items" matches "_delete_", and
  // "page_get" ends with "_get"; the start test has no underscore, so "listing" matches "list"
  // too.
  std::string inner = "_" + std::string(verb);
  return name.starts_with(verb) || name.find(inner + "_") != std::string_view::npos ||
         name.ends_with(inner);
}

template <size_t N>
bool AnyVerbMatches(std::string_view name, const std::string_view (&verbs)[N]) {
  for (std::string_view verb : verbs) {
    if (VerbMatches(name, verb)) return true;
  }
  return false;
}

// Only the built-in XMind server at its built-in address is believed about read-only tools.
bool trustsReadOnlyHint(std::string_view server_id, const config::MCPServerConfig& cfg) {
  // The read-only annotation is honoured only when the id, the builtin flag and the trimmed URL
  // all match; every other server is judged by its tool names.
  return server_id == "xmind" && cfg.builtin &&
         text::TrimSpace(cfg.url) == config::XMindMCPEndpointChina();
}

bool IsBlank(std::string_view s) { return text::TrimSpace(s).empty(); }

}  // namespace

std::string marshalSchema(const ToolInfo* remote) {
  // A schema whose text is "null" is treated like a missing one.
  if (remote == nullptr || remote->input_schema.empty() || remote->input_schema == "null") {
    return std::string(kOpenObjectSchema);
  }
  return remote->input_schema;
}

bool isWriteRemoteTool(std::string_view server_id, const ToolInfo* remote,
                       const config::MCPServerConfig& cfg) {
  // With no description there is nothing to judge by, so the tool counts as a write and needs
  // confirmation.
  if (remote == nullptr) return true;
  if (trustsReadOnlyHint(server_id, cfg) && remote->annotations &&
      remote->annotations->read_only_hint.value_or(false)) {
    return false;
  }
  std::string name = text::ToLower(remote->name);
  // Write verbs are checked first, so "get_or_create" counts as a write; a name with neither kind
  // of verb also counts as a write.
  if (AnyVerbMatches(name, kWriteVerbs)) return true;
  if (AnyVerbMatches(name, kReadVerbs)) return false;
  return true;
}

std::shared_ptr<RemoteTool> newRemoteToolWithName(std::string server_id,
                                                  std::shared_ptr<Session> session,
                                                  std::shared_ptr<const ToolInfo> remote,
                                                  std::string name, config::MCPServerConfig cfg) {
  std::shared_ptr<RemoteTool> t(new RemoteTool());
  // Schema and write class are computed while remote and server_id are still held by the
  // parameters, before they are moved into the tool.
  t->schema_ = marshalSchema(remote.get());
  t->write_ = isWriteRemoteTool(server_id, remote.get(), cfg);
  t->server_id_ = std::move(server_id);
  t->session_ = std::move(session);
  t->remote_ = std::move(remote);
  t->name_ = std::move(name);
  t->cfg_ = std::move(cfg);
  return t;
}

std::string RemoteTool::Description() const {
  // Fallback order: the trimmed description, then the title, the annotation title, the server's
  // tool name, and with no remote at all the registered name. Example: description " \n" and no
  // titles give "Docs MCP tool: Call the get_page tool on Docs."
  std::string desc(text::TrimSpace(remote_ ? remote_->description : ""));
  if (desc.empty()) {
    std::string title = name_;
    if (remote_) {
      if (!remote_->title.empty()) {
        title = remote_->title;
      } else if (remote_->annotations && !remote_->annotations->title.empty()) {
        title = remote_->annotations->title;
      } else {
        title = remote_->name;
      }
    }
    desc = "Call the " + title + " tool on " + cfg_.display_name + ".";
  }
  return cfg_.display_name + " MCP tool: " + desc;
}

tools::ToolMetadata RemoteTool::Metadata() const {
  return tools::ToolMetadata{
      .name = name_,
      .description = Description(),
      .permission_class =
          std::string(write_ ? tools::kPermissionSharedState : tools::kPermissionNetwork),
  };
}

// The arguments are ignored: write tools are shared_state with confirmation and read tools are
// network without.
tools::PermissionAssessment RemoteTool::Classify(std::string_view) const {
  return tools::PermissionAssessment{
      .permission_class =
          std::string(write_ ? tools::kPermissionSharedState : tools::kPermissionNetwork),
      .reason = write_ ? "call remote MCP write tool" : "call remote MCP read tool",
      .confirm = write_,
      .summary = name_,
  };
}

FormattedResult formatToolResult(const CallToolResult& result) {
  FormattedResult out;
  out.structured_content = result.structured_content;

  std::string text;
  bool first = true;
  // Blank text items are dropped, other kinds contribute their compacted JSON, and the pieces join
  // with newlines; only the ends of the joined text are trimmed, so " one " keeps its inner
  // trailing space.
  for (const ContentItem& item : result.content) {
    std::string_view piece;
    if (item.type == "text") {
      if (IsBlank(item.text)) continue;
      piece = item.text;
    } else {
      if (item.json.empty()) continue;
      piece = item.json;
    }
    if (!first) text.push_back('\n');
    text.append(piece);
    first = false;
  }
  text = std::string(text::TrimSpace(text));
  // Structured content is shown only when no text remains; it is parsed, marshalled and indented,
  // and on any failure the text stays empty.
  if (text.empty() && result.structured_content) {
    Result<nlohmann::json> value = json::Parse(*result.structured_content);
    Result<std::string> compact = value ? json::Marshal(*value) : Fail(value.error());
    Result<std::string> indented = compact ? json::Indent(*compact) : compact;
    if (indented) text = std::move(*indented);
  }

  // Example: 70000 bytes keep the first 65536 and add "[... 4464 bytes omitted ...]". The cut
  // counts bytes, so it can fall inside a multi-byte character, and the marker comes on top of the
  // limit.
  if (text.size() > kMaxMCPToolResultBytes) {
    out.omitted_bytes = static_cast<int64_t>(text.size() - kMaxMCPToolResultBytes);
    out.truncated = true;
    text.resize(kMaxMCPToolResultBytes);
    text += "\n[... " + std::to_string(out.omitted_bytes) + " bytes omitted ...]";
  }
  out.content = std::move(text);
  return out;
}

tools::RunResult RemoteTool::Run(const ContextPtr& ctx, std::string_view args) {
  // Both switches are checked before the arguments are parsed, so a disabled tool fails without
  // contacting the server.
  if (write_ && !cfg_.permissions.write) {
    return {"", Error(cfg_.display_name + " write tools are disabled in MCP settings")};
  }
  if (!write_ && !cfg_.permissions.read) {
    return {"", Error(cfg_.display_name + " read tools are disabled in MCP settings")};
  }

  std::string arguments = "{}";
  // Empty or "null" arguments become "{}"; anything else must parse as a JSON object and is sent
  // compacted, so "[1,2]" fails with "cannot unmarshal array into an object".
  if (std::string_view trimmed = text::TrimSpace(args); !trimmed.empty() && trimmed != "null") {
    Result<nlohmann::json> parsed = json::Parse(trimmed);
    if (parsed && !parsed->is_object()) {
      parsed =
          Fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into an object");
    }
    Result<std::string> compact = parsed ? json::Compact(trimmed) : Fail(parsed.error());
    if (!compact) return {"", Wrap(compact.error(), "parse MCP tool arguments")};
    arguments = std::move(*compact);
  }

  if (!session_) return {"", Error(kSessionClosed)};
  Result<CallToolResult> result = session_->CallTool(
      ctx,
      CallToolParams{.name = remote_ ? remote_->name : name_, .arguments = std::move(arguments)});
  if (!result) return {"", result.error()};

  FormattedResult formatted = formatToolResult(*result);
  nlohmann::json data = nlohmann::json::object();
  data["content"] = formatted.content;
  data["omitted_bytes"] = formatted.omitted_bytes;
  if (formatted.structured_content) {
    // Structured content goes into the data as a JSON value, not a string; if it does not parse,
    // the key is left out.
    Result<nlohmann::json> structured = json::Parse(*formatted.structured_content);
    if (structured) data["structured_content"] = std::move(*structured);
  }
  data["truncated"] = formatted.truncated;

  // A tool-reported error yields both a recoverable failure envelope carrying the data and an
  // Error with the same message.
  if (result->is_error) {
    std::string message =
        IsBlank(formatted.content) ? "remote MCP tool returned an error" : formatted.content;
    return {tools::FailureWithData("MCP tool failed", "mcp.tool_error", message, true,
                                   tools::Data(std::move(data))),
            Error(message)};
  }
  return {tools::SuccessTruncated("MCP tool succeeded", tools::Data(std::move(data)),
                                  formatted.truncated),
          std::nullopt};
}

}  // namespace orvello::mcpclient
