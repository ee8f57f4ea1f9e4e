// One tool of a connected MCP server offered to the agent as an ordinary tool: its registered
// name, a description and schema for the model, a read or write classification that decides
// about confirmation, the server's permission switches, and a call forwarded to the server
// whose answer becomes the result envelope.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "mcpclient/protocol.h"
#include "mcpclient/session.h"
#include "tools/tool.h"

namespace orvello::mcpclient {

// The schema offered for a tool that lists none: an open object.
inline constexpr std::string_view kOpenObjectSchema =
    R"({"type":"object","properties":{},"additionalProperties":true})";
// Text results are cut to this many bytes.
inline constexpr size_t kMaxMCPToolResultBytes = 65536;

// Thread safety: thread-safe; holds nothing mutable, calls may run at once.
class RemoteTool : public tools::Tool,
                   public tools::ConfirmationTool,
                   public tools::MetadataTool,
                   public tools::PermissionClassifier {
 public:
  std::string Name() const override { return name_; }
  std::string Description() const override;
  std::string Schema() const override { return schema_; }
  bool RequiresConfirmation() const override { return write_; }
  tools::ToolMetadata Metadata() const override;
  tools::PermissionAssessment Classify(std::string_view args) const override;
  // Errors: "<display name> write tools are disabled in MCP settings" (and "read"),
  // "parse MCP tool arguments: <cause>", the session's error, or the server's error message
  // with the envelope of "mcp.tool_error".
  tools::RunResult Run(const ContextPtr& ctx, std::string_view args) override;

  bool IsWrite() const { return write_; }

 private:
  friend std::shared_ptr<RemoteTool> newRemoteToolWithName(std::string server_id,
                                                           std::shared_ptr<Session> session,
                                                           std::shared_ptr<const ToolInfo> remote,
                                                           std::string name,
                                                           config::MCPServerConfig cfg);
  RemoteTool() = default;

  std::string server_id_;
  config::MCPServerConfig cfg_;
  std::shared_ptr<Session> session_;        // shared with the manager, which closes it
  std::shared_ptr<const ToolInfo> remote_;  // null: the server described nothing
  std::string name_;
  std::string schema_;
  bool write_ = true;
};

// `session` may be null only in tests that never call Run. `remote` null counts as a write
// tool without description.
std::shared_ptr<RemoteTool> newRemoteToolWithName(std::string server_id,
                                                  std::shared_ptr<Session> session,
                                                  std::shared_ptr<const ToolInfo> remote,
                                                  std::string name, config::MCPServerConfig cfg);

// The input schema offered to the model (kOpenObjectSchema when the tool has none).
std::string marshalSchema(const ToolInfo* remote);
// Whether calls of the tool count as writes.
bool isWriteRemoteTool(std::string_view server_id, const ToolInfo* remote,
                       const config::MCPServerConfig& cfg);

// The envelope data of a call's result: content (text items, other items as JSON, cut to
// kMaxMCPToolResultBytes), omitted_bytes, structured_content, truncated.
struct FormattedResult {
  std::string content;
  int64_t omitted_bytes = 0;
  std::optional<std::string> structured_content;  // JSON text
  bool truncated = false;
};
FormattedResult formatToolResult(const CallToolResult& result);

}  // namespace orvello::mcpclient
