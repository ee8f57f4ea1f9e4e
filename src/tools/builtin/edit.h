// The edit tool: exact text replacement in an existing workspace file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace orvello::tools::builtin {

// The largest file edit (and apply_patch's updates) will read.
inline constexpr int64_t kEditFileLimit = 4 * 1024 * 1024;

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
