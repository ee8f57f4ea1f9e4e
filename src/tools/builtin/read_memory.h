// The read_memory tool: reads content that the agent moved to the offload store back, a
// window of numbered lines ("N\tline\n") at a time. Long-term memory is searched with
// memory_search instead.
//
// Thread safety: no state of its own; the offload store only reads files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace orvello::memory {
class Store;
}

namespace orvello::tools::builtin {

inline constexpr int64_t kReadMemoryDefaultLimit = 200;
inline constexpr int64_t kReadMemoryMaxLimit = 2000;

class ReadMemoryTool final : public Tool, public MetadataTool {
 public:
  explicit ReadMemoryTool(std::shared_ptr<const memory::Store> store) : store_(std::move(store)) {}

  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;
  // The window offset (1 when below 1) .. offset + limit - 1 (limit 200 when below 1, at most
  // 2000); data keys bytes, content, end_line, memory_id (as given), sha256, start_line,
  // total_lines, truncated. Failures: "tool.invalid_args", "memory.id_required",
  // "memory.read_failed" (details memory_id).
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;

 private:
  std::shared_ptr<const memory::Store> store_;
};

std::shared_ptr<ReadMemoryTool> NewReadMemoryTool(std::shared_ptr<const memory::Store> store);

}  // namespace orvello::tools::builtin
