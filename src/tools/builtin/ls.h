// The ls and find tools: the direct entries of one workspace folder, and files or folders found
// anywhere below one by a glob on their name or workspace-relative path.
#pragma once

#include <string>
#include <string_view>

#include "tools/tool.h"

namespace orvello::tools::builtin {

// Lists everything, hidden entries and dependency folders included.
class LSTool : public Tool, public MetadataTool {
 public:
  // root: the normalised workspace root.
  explicit LSTool(std::string root) : root_(std::move(root)) {}

  std::string Description() const override;
  std::string Name() const override;
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;

 private:
  std::string root_;
};

// Walks with WalkWorkspace, so .gitignore files, the default skips and (unless asked) hidden
// paths are honoured.
class FindTool : public Tool, public MetadataTool {
 public:
  // allow_hidden: the tools.allow_hidden setting, which a call's include_hidden overrides.
  FindTool(std::string root, bool allow_hidden)
      : root_(std::move(root)), allow_hidden_(allow_hidden) {}

  std::string Description() const override;
  std::string Name() const override;
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;

 private:
  std::string root_;
  bool allow_hidden_;
};

}  // namespace orvello::tools::builtin
