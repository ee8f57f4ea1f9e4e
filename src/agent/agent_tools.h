// The agent's own tools: ask_question puts a multiple-choice question to the user through the
// conversation's channel; todo_write records the turn's task checklist on the session's tape.
// Both are registered so that the model is offered their names, descriptions and schemas, but
// the registered objects cannot run: the agent's tool dispatcher recognises the two names
// before anything else and runs them itself (it has the channel, the tape and the turn id).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace orvello::agent {

// No class, metadata or confirmation of its own: it needs no approval, and plan mode lets it
// run. Run fails with "ask_question must be handled by the active channel". No state.
class askQuestionTool final : public tools::Tool {
 public:
  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  tools::RunResult Run(const ContextPtr& ctx, std::string_view args) override;
};

// Metadata without a class; classified with the summary "update todo list" only. Run fails
// with "todo_write must be handled by the active runtime". No state.
class todoWriteTool final : public tools::Tool,
                            public tools::MetadataTool,
                            public tools::PermissionClassifier {
 public:
  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  tools::RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  tools::ToolMetadata Metadata() const override;
  tools::PermissionAssessment Classify(std::string_view args) const override;
};

// Register one tool each; the registry's error (a name already taken) is answered. Call
// before the registry is published.
Status RegisterAskQuestionTool(tools::Registry registry);
Status RegisterTodoWriteTool(tools::Registry registry);

}  // namespace orvello::agent
