// The tools of one agent, by name, and the answers to the permission questions the agent asks
// before it runs a call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/permission.h"
#include "tools/tool.h"
#include "types/types.h"

namespace orvello::tools {

// A Registry is a handle: copies share one table, as pointers to it would. A default-made
// Registry is the null registry, which every read operation treats as empty.
//
// There is no lock. One thread fills a registry before handing it over; from then on any
// number of threads may read it at once, and nobody registers into it any more.
class Registry {
 public:
  Registry() = default;

  bool IsNull() const { return tools_ == nullptr; }

  // Errors, in the order checked: "register tool: nil tool", "register tool: empty name",
  // "register tool \"x\": already registered". Nothing changes on error. Registering into the
  // null registry is refused with "register tool: nil registry".
  Status Register(ToolPtr tool);

  // nullptr when not found.
  ToolPtr Get(std::string_view name) const;
  // Ascending byte order.
  std::vector<std::string> Names() const;
  // A new registry sharing the tool objects of those names this one has; others are skipped.
  Registry Subset(const std::vector<std::string>& names) const;
  // What the model is offered, in the order of Names().
  std::vector<types::ToolSpec> Specs() const;

  // True only for a registered tool that offers ConfirmationTool and answers true.
  bool RequiresConfirmation(std::string_view name) const;
  // nullopt when not found. Metadata a tool gives is completed with its name and description.
  std::optional<ToolMetadata> Metadata(std::string_view name) const;
  // The assessment of one call; nullopt when not found. A classifier's answer is completed
  // with the tool's default class, the confirmation its class needs and the tool's name as
  // summary; a confirmation the classifier asked for is never turned off.
  std::optional<PermissionAssessment> Assess(std::string_view name, std::string_view args) const;

 private:
  friend Registry NewRegistry();
  using Table = std::map<std::string, ToolPtr, std::less<>>;
  explicit Registry(std::shared_ptr<Table> tools) : tools_(std::move(tools)) {}

  std::shared_ptr<Table> tools_;
};

Registry NewRegistry();

}  // namespace orvello::tools
