// The long-term memory tools: memory_search, memory_write, memory_update and memory_forget
// over the memory service, and, when DAILY memory lives in Ostrel, the nine daily_memory_*
// tools that speak to it directly. With Ostrel as DAILY backend the four route DAILY work
// there too: search joins local USER and SOUL hits with Ostrel's DAILY hits, a DAILY write is
// sent as text, updates of non-profile ids are refused and forgetting one deletes it in Ostrel.
//
//   for (tools::ToolPtr t : NewMemoryTools(service)) registry.Register(t);
//
// Every failure is a recoverable envelope "<tool> failed" with a code, and Run answers the
// cause as its error. Model-supplied ids reach Ostrel only as one escaped path segment.
//
// Thread safety: the tools keep no state; calls may overlap.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "tools/tool.h"

namespace orvello::longmemory {
class Service;
class OstrelHTTPDailyBackend;
}  // namespace orvello::longmemory

namespace orvello::tools::builtin {

using MemoryServicePtr = std::shared_ptr<longmemory::Service>;

// The family's common shape: the service reference, name, description, schema and metadata.
class MemoryToolBase : public Tool, public MetadataTool {
 public:
  explicit MemoryToolBase(MemoryServicePtr service) : service_(std::move(service)) {}
  ToolMetadata Metadata() const override;

 protected:
  virtual PermissionClass Class() const = 0;
  MemoryServicePtr service_;
};

#define ORVELLO_MEMORY_TOOL(Type, Constructor)                                    \
  class Type final : public MemoryToolBase {                                      \
   public:                                                                        \
    using MemoryToolBase::MemoryToolBase;                                         \
    std::string Name() const override;                                            \
    std::string Description() const override;                                     \
    std::string Schema() const override;                                          \
    RunResult Run(const ContextPtr& ctx, std::string_view args) override;         \
                                                                                  \
   protected:                                                                     \
    PermissionClass Class() const override;                                       \
  };                                                                              \
  std::shared_ptr<Type> Constructor(MemoryServicePtr service);

ORVELLO_MEMORY_TOOL(MemorySearchTool, NewMemorySearchTool)
ORVELLO_MEMORY_TOOL(MemoryWriteTool, NewMemoryWriteTool)
ORVELLO_MEMORY_TOOL(MemoryUpdateTool, NewMemoryUpdateTool)
ORVELLO_MEMORY_TOOL(MemoryForgetTool, NewMemoryForgetTool)
ORVELLO_MEMORY_TOOL(DailyMemorySearchTool, NewDailyMemorySearchTool)
ORVELLO_MEMORY_TOOL(DailyMemoryWriteTool, NewDailyMemoryWriteTool)
ORVELLO_MEMORY_TOOL(DailyMemoryGetTool, NewDailyMemoryGetTool)
ORVELLO_MEMORY_TOOL(DailyMemoryForgetTool, NewDailyMemoryForgetTool)
ORVELLO_MEMORY_TOOL(DailyMemoryReportOutcomeTool, NewDailyMemoryReportOutcomeTool)
ORVELLO_MEMORY_TOOL(DailyMemoryConsolidationRunTool, NewDailyMemoryConsolidationRunTool)
ORVELLO_MEMORY_TOOL(DailyMemoryConsolidationListTool, NewDailyMemoryConsolidationListTool)
ORVELLO_MEMORY_TOOL(DailyMemoryConsolidationCommitTool, NewDailyMemoryConsolidationCommitTool)
ORVELLO_MEMORY_TOOL(DailyMemoryConsolidationRejectTool, NewDailyMemoryConsolidationRejectTool)

#undef ORVELLO_MEMORY_TOOL

// memory_search, memory_write, memory_update, memory_forget; then the nine daily_memory_*
// tools when the service's DAILY backend is the Ostrel client at the time of the call.
std::vector<ToolPtr> NewMemoryTools(MemoryServicePtr service);

// ---------------------------------------------------------------------------------------
// Shared by the family (exposed for tests)

// Each answers the trimmed value or the error text of the family's table.
Result<std::string> ParseSearchMemoryKind(std::string_view kind);    // "" → "all"
Result<std::string> ParseWritableMemoryKind(std::string_view kind);  // required
Result<std::string> ParseUpdatableMemoryStatus(std::string_view status);  // "" keeps it
Result<std::string> ParseForgetMode(std::string_view mode);               // "" → "soft"
Result<std::string> ParseMemorySource(std::string_view source);           // "" → "manual"
// A zero time for a blank text; the offset of the text is kept.
Result<ZonedTime> ParseOptionalRFC3339(std::string_view text);
// "" for the zero time; else UTC RFC 3339 with up to nine fraction digits and "Z".
std::string FormatMemoryTime(Time t);
// Whether the trimmed id begins with "user_" or "soul_".
bool IsProfileMemoryID(std::string_view id);
// top_k below 1: 6; above 20: 20.
int NormalizeMemorySearchTopK(int64_t top_k);

}  // namespace orvello::tools::builtin
