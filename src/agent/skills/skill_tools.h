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

// Arguments {"name", "arguments"}; runs RenderActivation. The schema's `enum` lists the
// registry's ids. Thread safety: immutable.
class activateSkillTool final : public tools::Tool {
 public:
  explicit activateSkillTool(SkillRegistry skills) : skills_(std::move(skills)) {}
  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  tools::RunResult Run(const ContextPtr& ctx, std::string_view args) override;

 private:
  const SkillRegistry skills_;
};

// Arguments {"name", "path"}; runs ReadResource. Thread safety: immutable.
class readSkillResourceTool final : public tools::Tool {
 public:
  explicit readSkillResourceTool(SkillRegistry skills) : skills_(std::move(skills)) {}
  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  tools::RunResult Run(const ContextPtr& ctx, std::string_view args) override;

 private:
  const SkillRegistry skills_;
};

// Registers activate_skill, then read_skill_resource, both serving `skills`; nothing for a null
// tool registry or a registry without skills. The first registration error is answered. Call
// before the tool registry is published.
Status RegisterSkillTools(tools::Registry registry, const SkillRegistry& skills);

}  // namespace orvello::agent::skills
