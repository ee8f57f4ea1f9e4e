// The grep tool: workspace file contents searched line by line for a regular expression (RE2,
// Go syntax) or a literal text, bounded by a match limit, a per-file and a total byte budget
// and a cut of long lines.
#pragma once

#include <string>
#include <string_view>

#include "tools/tool.h"

namespace orvello::tools::builtin {

// Files are read by a few worker threads while the walk goes on, and their results are merged
// in walk order, so the answer (order, limits, counters) is the one of a search that reads one
// file after the other.
class GrepTool : public Tool, public MetadataTool {
 public:
  // root: the normalised workspace root; allow_hidden: the tools.allow_hidden setting.
  // workers: reading threads per call; 0 means one per core, between 2 and 8; 1 reads one
  // file after the other, the walk waiting for each.
  GrepTool(std::string root, bool allow_hidden, int workers = 0)
      : root_(std::move(root)), allow_hidden_(allow_hidden), workers_(workers) {}

  std::string Description() const override;
  std::string Name() const override;
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;

 private:
  std::string root_;
  bool allow_hidden_;
  int workers_;
};

}  // namespace orvello::tools::builtin
