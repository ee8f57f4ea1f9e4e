/*
 * Implements the read_memory tool: Run decodes memory_id, offset and limit, fetches the whole
 * stored entry from the memory store, splits it with ReadLines and returns the window's lines
 * numbered as "N\tline\n". Unlike read it has no byte budget, no next_offset and no out-of-range
 * error, so an offset past the end succeeds with an empty window. bytes and sha256 come from the
 * stored entry's reference and describe the whole entry.
 */
#include "tools/builtin/read_memory.h"

#include <algorithm>

#include "base/text.h"
#include "memory/memory.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/read.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {
namespace {

constexpr std::string_view kFailed = "read memory failed";

struct ReadMemoryArgs {
  std::string memory_id;
  int64_t offset = 0;
  int64_t limit = 0;
};

void ReadJson(json::ObjectReader& r, ReadMemoryArgs& a) {
  r.Get("memory_id", a.memory_id);
  r.Get("offset", a.offset);
  r.Get("limit", a.limit);
}

}  // namespace

std::shared_ptr<ReadMemoryTool> NewReadMemoryTool(std::shared_ptr<const memory::Store> store) {
  return std::make_shared<ReadMemoryTool>(std::move(store));
}

std::string ReadMemoryTool::Name() const { return "read_memory"; }

std::string ReadMemoryTool::Description() const {
  return "Read archived session memory by memory_id. Use this when context contains a Memory "
         "offload/archive pointer and you need the full original user input, tool arguments, "
         "or tool output.";
}

std::string ReadMemoryTool::Schema() const {
  json::Writer w;
  w.BeginObject()
      .Field("type", "object")
      .Key("properties")
      .BeginObject()
      .Key("memory_id")
      .BeginObject()
      .Field("type", "string")
      .Field("description", "Memory id shown in a Memory offload/archive pointer.")
      .EndObject()
      .Key("offset")
      .BeginObject()
      .Field("type", "integer")
      .Field("minimum", int64_t{1})
      .Field("description", "1-based starting line. Defaults to 1.")
      .EndObject()
      .Key("limit")
      .BeginObject()
      .Field("type", "integer")
      .Field("minimum", int64_t{1})
      .Field("description", "Number of lines to read. Defaults to 200 and is capped by the runtime.")
      .EndObject()
      .EndObject()
      .Key("required")
      .BeginArray()
      .String("memory_id")
      .EndArray()
      .Field("additionalProperties", false)
      .EndObject();
  return w.Take();
}

ToolMetadata ReadMemoryTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionReadWorkspace),
          .requires_workspace = false,
          .affects_paths = false};
}

RunResult ReadMemoryTool::Run(const ContextPtr& ctx, std::string_view args) {
  ReadMemoryArgs a;
  // Any decode failure becomes tool.invalid_args with no details.
  if (Status st = DecodeArgs(args, a); !st) {
    return internal::ToolFailure(kFailed, "tool.invalid_args", st.error());
  }
  // Whitespace-only ids are rejected, but the untrimmed id is what goes to the store and back to
  // the caller.
  if (text::TrimSpace(a.memory_id).empty()) {
    return internal::ToolFailure(kFailed, "memory.id_required", Error("memory_id is required"));
  }
  // Without a store a default-constructed one answers, so the call fails through Read as
  // memory.read_failed instead of dereferencing null.
  const memory::Store empty;
  const memory::Store& store = store_ != nullptr ? *store_ : empty;
  Result<memory::ReadResult> read = store.Read(ctx, a.memory_id);
  if (!read) {
    return internal::ToolFailure(kFailed, "memory.read_failed", read.error(),
                                 {{"memory_id", a.memory_id}});
  }
  int64_t limit = a.limit < 1 ? kReadMemoryDefaultLimit : std::min(a.limit, kReadMemoryMaxLimit);
  const int64_t offset = std::max<int64_t>(a.offset, 1);
  // The whole entry is held and split in memory; one trailing newline adds no extra line.
  const std::vector<std::string> lines = ReadLines(read->content);
  const auto total = static_cast<int64_t>(lines.size());

  std::string content;
  int64_t end = 0;
  // Past the end, end stays 0 and content empty, while start_line still echoes the offset.
  if (offset <= total) {
    // Example: offset 2400 with limit 200 on 2500 lines gives min(2500, 2599) = 2500, which is 101
    // lines.
    end = std::min(total, offset + limit - 1);
    for (int64_t i = offset; i <= end; ++i) {
      content += std::to_string(i) + "\t" + lines[static_cast<size_t>(i - 1)] + "\n";
    }
  }
  // Only lines left after end count as truncation, so an empty window is never truncated.
  const bool truncated = end > 0 && end < total;
  const int64_t count = end > 0 ? end - offset + 1 : 0;
  // nlohmann::json objects keep keys sorted, so the data keys come out in alphabetical order.
  nlohmann::json data = {{"bytes", read->ref.bytes},
                         {"content", content},
                         {"end_line", end},
                         {"memory_id", a.memory_id},
                         {"sha256", read->ref.sha256},
                         {"start_line", offset},
                         {"total_lines", total},
                         {"truncated", truncated}};
  return {SuccessTruncated("read " + std::to_string(count) + " lines from memory " + a.memory_id,
                           Data(std::move(data)), truncated),
          std::nullopt};
}

}  // namespace orvello::tools::builtin
