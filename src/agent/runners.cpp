/*
 * Describes the runner-handled tool families to the registry and the model. Placeholder keeps a
 * name, description and schema, and its Run always fails with a fixed refusal. RegisterFamily asks
 * a runner for the tool of each family name in order, skips the names it answers null for, and
 * stops at the first registry error. The three public Register functions pick the runner and the
 * name list out of Equipment.
 */
#include "agent/runners.h"

#include <utility>

namespace orvello::agent {
namespace {

// refusal_ is a borrowed pointer. Only string literals are passed in, and those live for the whole
// program.
class Placeholder final : public tools::Tool {
 public:
  Placeholder(std::string name, std::string description, std::string schema, const char* refusal)
      : name_(std::move(name)),
        description_(std::move(description)),
        schema_(std::move(schema)),
        refusal_(refusal) {}

  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  std::string Schema() const override { return schema_; }
  // The context and arguments are ignored, and the result is always empty output plus the refusal
  // error.
  tools::RunResult Run(const ContextPtr&, std::string_view) override {
    return {"", Error(refusal_)};
  }

 private:
  std::string name_;
  std::string description_;
  std::string schema_;
  const char* refusal_;
};

// A null runner registers nothing and answers Ok. On an error, the tools already registered stay
// in the registry.
template <class Runner>
Status RegisterFamily(Runner* runner, const std::vector<std::string>& names,
                      tools::Registry& registry) {
  if (runner == nullptr) return Ok();
  for (const std::string& name : names) {
    tools::ToolPtr tool = runner->Tool(name);
    if (!tool) continue;
    if (Status st = registry.Register(std::move(tool)); !st) return st;
  }
  return Ok();
}

}  // namespace

// The function-local static is built once, even under concurrent first calls. Its order is the
// registration order.
const std::vector<std::string>& SubagentToolNames() {
  static const std::vector<std::string> kNames = {
      "agent",         "spawn_subagent",       "list_subagents", "get_subagent_status",
      "wait_subagent", "read_subagent_result", "cancel_subagent"};
  return kNames;
}

tools::ToolPtr NewSubagentToolPlaceholder(std::string name, std::string description,
                                          std::string schema) {
  return std::make_shared<Placeholder>(std::move(name), std::move(description), std::move(schema),
                                       "subagent tools must be handled by the active runtime");
}

tools::ToolPtr NewTeamToolPlaceholder(std::string name, std::string description,
                                      std::string schema) {
  return std::make_shared<Placeholder>(std::move(name), std::move(description), std::move(schema),
                                       "team tools must be handled by the active runtime");
}

Status RegisterSubagentTools(const Equipment& eq, tools::Registry registry) {
  return RegisterFamily(eq.subagents.get(), SubagentToolNames(), registry);
}

Status RegisterTeamTools(const Equipment& eq, tools::Registry registry) {
  // The team runner is dereferenced to get its names, so the null check must come first. The other
  // families pass a possibly null pointer straight to RegisterFamily.
  if (!eq.teams) return Ok();
  return RegisterFamily(eq.teams.get(), eq.teams->ToolNames(), registry);
}

Status RegisterVerifyTools(const Equipment& eq, tools::Registry registry) {
  return RegisterFamily(eq.verify.get(), verify::ToolNames(), registry);
}

}  // namespace orvello::agent
