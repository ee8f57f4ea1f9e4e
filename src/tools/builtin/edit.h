// The edit tool: exact text replacement in an existing workspace file.
#pragma once

#include <string>
#include <string_view>

#include "tools/tool.h"

namespace orvello::tools::builtin {

class EditTool : public Tool, public MetadataTool, public PermissionClassifier {
 public:
  explicit EditTool(std::string root) : root_(std::move(root)) {}

  std::string Description() const override;
  std::string Name() const override;
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;
  PermissionAssessment Classify(std::string_view args) const override;

 private:
  std::string root_;
};

}  // namespace orvello::tools::builtin
