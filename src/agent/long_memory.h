// Long-term memory as a turn uses it: recall into the context before the step loop, and
// extraction from the exchange after a successful turn. The memory service implements
// LongMemoryRuntime; the runtime builder installs it in every session agent
// (Equipment::long_memory), also when memory is switched off (it then answers nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace orvello::agent {

// What recall is asked for.
struct ContextRequest {
  std::string current_user_content;
  std::string session_id;
  std::string turn_id;
  std::string channel;
  std::string workspace;
  bool first_turn = false;  // the session's context holds no user or assistant message yet
  std::vector<std::string> exclude_ids;
  Time now;  // the zero time stands for the current time
};

// Recalled memory to place into the model's context.
struct ContextBlock {
  std::string content;
  std::vector<std::string> refs;  // the memory ids the content cites, in order
  int64_t bytes = 0;              // of content
};

// The exchange to extract memories from.
struct ExtractRequest {
  std::string user_content;
  std::string assistant_content;
  std::string session_id;
  std::string turn_id;
  std::string channel;
  std::string workspace;
  Time now;  // the zero time stands for the current time
};

// The part of a written memory entry the agent reads.
struct WrittenEntry {
  std::string id;
};

// One entry written by extraction.
struct WriteResult {
  WrittenEntry entry;
  bool duplicate = false;             // the text was stored already; nothing was written
  std::vector<std::string> replaced;  // ids the new entry supersedes
};

// Implementations are thread-safe: every session agent calls the one service.
class LongMemoryRuntime {
 public:
  virtual ~LongMemoryRuntime() = default;
  // The recalled block, or nullopt when there is nothing to recall (never an empty block).
  // Blocks for the memory backends; ctx ends the wait with its error.
  virtual Result<std::optional<ContextBlock>> AssembleContext(const ContextPtr& ctx,
                                                              const ContextRequest& req) = 0;
  // The entries written, in order; on failure those written so far come with the error.
  virtual std::pair<std::vector<WriteResult>, Status> ExtractAndWrite(
      const ContextPtr& ctx, const ExtractRequest& req) = 0;
};

}  // namespace orvello::agent
