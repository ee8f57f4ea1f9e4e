// The two tools through which the model uses skills: activate_skill hands it one skill's
// instructions, read_skill_resource one of the files that the activation listed. Both answer
// plain text (not a result envelope) and have the permission class "read_workspace" by name.
//
//   if (Status st = skills::RegisterSkillTools(e.tools, registry); !st) return st;
#pragma once

#include <string>
#include <string_view>

#include "agent/skills/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace orvello::agent::skills {

// What both tools share: the registry they serve. Thread safety: immutable.
class skillTool : public tools::Tool {
 public:
  explicit skillTool(SkillRegistry skills) : skills_(std::move(skills)) {}

 protected:
  const SkillRegistry skills_;
};

// Arguments {"name", "arguments"}; runs RenderActivation. The schema's `enum` lists the
// registry's ids.
class activateSkillTool final : public skillTool {
 public:
  using skillTool::skillTool;
  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  tools::RunResult Run(const ContextPtr& ctx, std::string_view args) override;
};

// Arguments {"name", "path"}; runs ReadResource.
class readSkillResourceTool final : public skillTool {
 public:
  using skillTool::skillTool;
  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  tools::RunResult Run(const ContextPtr& ctx, std::string_view args) override;
};

// Registers activate_skill, then read_skill_resource, both serving `skills`; nothing for a null
// tool registry or a registry without skills. The first registration error is answered. Call
// before the tool registry is published.
Status RegisterSkillTools(tools::Registry registry, const SkillRegistry& skills);

}  // namespace orvello::agent::skills
