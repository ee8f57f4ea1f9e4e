/*
 * Keeps the tools of an agent in a name-sorted map shared by every copy of a Registry; a null
 * table reads as empty. Register fills the table, and Get, Names, Specs and Subset read it. The
 * permission answers come from optional interfaces found by dynamic_cast: MetadataTool,
 * ConfirmationTool and PermissionClassifier. A tool's default class is the non-empty class from
 * its metadata, otherwise the class the name table gives for its name.
 */
#include "tools/registry.h"

#include "base/text.h"

namespace orvello::tools {

namespace {

PermissionClass DefaultClassOf(const Tool& tool) {
  // A MetadataTool with an empty class falls through to the name table as well.
  if (const auto* meta = dynamic_cast<const MetadataTool*>(&tool)) {
    ToolMetadata m = meta->Metadata();
    if (!m.permission_class.empty()) return m.permission_class;
  }
  return DefaultPermissionClassForName(tool.Name());
}

bool ToolRequiresConfirmation(const Tool& tool) {
  // A tool that does not implement ConfirmationTool counts as not asking for confirmation.
  const auto* c = dynamic_cast<const ConfirmationTool*>(&tool);
  return c != nullptr && c->RequiresConfirmation();
}

}  // namespace

// Gives a non-null empty table, unlike a default-constructed Registry, which refuses Register.
Registry NewRegistry() { return Registry(std::make_shared<Registry::Table>()); }

Status Registry::Register(ToolPtr tool) {
  if (tools_ == nullptr) return Fail("register tool: nil registry");
  if (tool == nullptr) return Fail("register tool: nil tool");
  // The name is copied out before the tool is moved into the map.
  std::string name = tool->Name();
  if (name.empty()) return Fail("register tool: empty name");
  // The duplicate check runs before emplace, so the tool already registered stays in place.
  if (tools_->contains(name)) {
    return Fail("register tool " + text::Quote(name) + ": already registered");
  }
  tools_->emplace(std::move(name), std::move(tool));
  return Ok();
}

ToolPtr Registry::Get(std::string_view name) const {
  if (tools_ == nullptr) return nullptr;
  // find works on a string_view without building a string because the table's comparator is
  // std::less<>.
  auto it = tools_->find(name);
  return it == tools_->end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  if (tools_ == nullptr) return names;
  names.reserve(tools_->size());
  // The map is ordered by std::string comparison, so names come out in ascending byte order.
  for (const auto& [name, tool] : *tools_) names.push_back(name);
  return names;
}

Registry Registry::Subset(const std::vector<std::string>& names) const {
  // The result always has its own new table, even from a null registry or an empty list. Unknown
  // names are skipped, and a repeated name only writes the same entry again.
  Registry out = NewRegistry();
  for (const std::string& name : names) {
    if (ToolPtr tool = Get(name)) (*out.tools_)[name] = std::move(tool);
  }
  return out;
}

std::vector<types::ToolSpec> Registry::Specs() const {
  std::vector<types::ToolSpec> specs;
  if (tools_ == nullptr) return specs;
  specs.reserve(tools_->size());
  for (const auto& [name, tool] : *tools_) {
    specs.push_back(
        {.name = tool->Name(), .description = tool->Description(), .parameters = tool->Schema()});
  }
  return specs;
}

bool Registry::RequiresConfirmation(std::string_view name) const {
  ToolPtr tool = Get(name);
  return tool != nullptr && ToolRequiresConfirmation(*tool);
}

std::optional<ToolMetadata> Registry::Metadata(std::string_view name) const {
  ToolPtr tool = Get(name);
  if (tool == nullptr) return std::nullopt;
  ToolMetadata m;
  // Without MetadataTool the metadata starts empty, so only name and description get filled in.
  if (const auto* meta = dynamic_cast<const MetadataTool*>(tool.get())) m = meta->Metadata();
  // Only empty fields are filled, so a tool's own name or description in its metadata is kept.
  if (m.name.empty()) m.name = tool->Name();
  if (m.description.empty()) m.description = tool->Description();
  return m;
}

std::optional<PermissionAssessment> Registry::Assess(std::string_view name,
                                                     std::string_view args) const {
  ToolPtr tool = Get(name);
  if (tool == nullptr) return std::nullopt;
  PermissionAssessment a;
  // Classifier path: ConfirmationTool is not consulted here. Non-classifier path: confirmation
  // comes from the class or from ConfirmationTool. Example: "read" implementing ConfirmationTool
  // gets class read_workspace, which needs none, yet confirm is true.
  if (const auto* classifier = dynamic_cast<const PermissionClassifier*>(tool.get())) {
    a = classifier->Classify(args);
    if (a.permission_class.empty()) a.permission_class = DefaultClassOf(*tool);
    // Only a false is raised to what the class needs, so a true from the classifier stays true.
    if (!a.confirm) a.confirm = NeedsConfirmation(a.permission_class);
    if (a.summary.empty()) a.summary = tool->Name();
    return a;
  }
  a.permission_class = DefaultClassOf(*tool);
  a.confirm = NeedsConfirmation(a.permission_class) || ToolRequiresConfirmation(*tool);
  a.summary = tool->Name();
  return a;
}

}  // namespace orvello::tools
