// The contract of everything the model can call: a named tool with a description, a JSON
// Schema of its arguments and a run operation that answers a result envelope (envelope.h).
// Optional abilities are separate interfaces a tool may also derive from; the registry finds
// them with dynamic_cast.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/permission.h"

namespace orvello::tools {

// What one call answers. The text is the call's result even when the call failed; the error,
// when set, is the sign of failure and carries the cause.
struct RunResult {
  std::string text;
  std::optional<Error> error;

  bool failed() const { return error.has_value(); }
};

// Tools must allow concurrent Run calls from several threads.
class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string Description() const = 0;
  // Unique snake_case name; the registry key.
  virtual std::string Name() const = 0;
  // args is the raw JSON text of the arguments as the model sent it.
  virtual RunResult Run(const ContextPtr& ctx, std::string_view args) = 0;
  // Raw JSON text: a JSON Schema object describing the arguments.
  virtual std::string Schema() const = 0;
};

using ToolPtr = std::shared_ptr<Tool>;

// A tool that always wants the user's approval.
class ConfirmationTool {
 public:
  virtual ~ConfirmationTool() = default;
  virtual bool RequiresConfirmation() const = 0;
};

// {"name", "description", "permission_class", "requires_workspace", "affects_paths"}; all but
// "name" are left out when empty.
struct ToolMetadata {
  std::string name;
  std::string description;
  PermissionClass permission_class;
  bool requires_workspace = false;
  bool affects_paths = false;

  friend bool operator==(const ToolMetadata&, const ToolMetadata&) = default;
};

void WriteJson(json::Writer& w, const ToolMetadata& v);
void ReadJson(json::ObjectReader& r, ToolMetadata& out);

class MetadataTool {
 public:
  virtual ~MetadataTool() = default;
  virtual ToolMetadata Metadata() const = 0;
};

// A tool that judges each concrete call by its arguments.
class PermissionClassifier {
 public:
  virtual ~PermissionClassifier() = default;
  virtual PermissionAssessment Classify(std::string_view args) const = 0;
};

// The fixed class of a tool name; the empty class for every name the table lacks (remote MCP
// tools included). It never answers "destructive": only a classifier does.
PermissionClass DefaultPermissionClassForName(std::string_view name);

// Decodes a tool's raw arguments into its argument record the way every built-in tool does:
// member names match without regard to letter case, members the record lacks are ignored, null
// leaves the default, and a member of the wrong type or text that is not JSON is an error.
template <class T>
Status DecodeArgs(std::string_view args, T& out) {
  return json::DecodeInto(args, out, json::ReadOptions{.case_insensitive = true});
}

}  // namespace orvello::tools
