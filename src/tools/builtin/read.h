// The read tool: one UTF-8 workspace file with line numbers, a window of lines at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace orvello::tools::builtin {

class ReadTool : public Tool, public MetadataTool {
 public:
  // root: the workspace root (see Resolve).
  explicit ReadTool(std::string root) : root_(std::move(root)) {}

  std::string Description() const override;
  std::string Name() const override;
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;

 private:
  std::string root_;
};

// Plain line splitting for texts already in memory: no lines for the empty text; otherwise one
// trailing "\n" is dropped and the rest split at every "\n" ("\r" stays in its line), so a
// lone "\n" is one empty line.
std::vector<std::string> ReadLines(std::string_view text);

}  // namespace orvello::tools::builtin
