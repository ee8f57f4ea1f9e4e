// Verification lets the agent prove its work: a case is a tracked, repeatable check (a shell
// command such as a targeted test or build) that belongs to one task (the agent's turn), may be
// required before the agent's final answer, and keeps every attempt with its captured output.
//
// This header holds the contracts of the package: the kind of a case (Case), what runs a case
// command (Runner), where cases and captured output live (Store, ArtifactWriter), how ids are
// made (IDGenerator), and the agent runtime's view of the whole service (VerifyToolRunner,
// implemented by Manager in manager.h). The implementations live in shell_case.h, runner.h,
// store.h, revision.h and manager.h; the model tools in tools.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"
#include "types/types.h"
#include "verify/records.h"

namespace orvello::channel {
class EventSink;
}

namespace orvello::verify {

// Runs the command of one case. Implementations must allow concurrent calls.
class Runner {
 public:
  virtual ~Runner() = default;
  // Blocks until the command has ended, was killed at its time-out, or ctx ended (which kills
  // it). A command that fails, times out or cannot start is a result with an exit code and an
  // error text; only a request that cannot be run at all is an error.
  virtual Result<RawResult> RunShell(const ContextPtr& ctx, const ShellRequest& req) = 0;
};

// What Execute answers: a result, an error, or both (a result whose run went wrong).
struct Execution {
  std::optional<RawResult> result;
  std::optional<Error> error;
};

// One kind of case. Implementations hold no state and allow concurrent calls.
class Case {
 public:
  virtual ~Case() = default;
  // Runs the input through the runner; blocks as Runner::RunShell does.
  virtual Execution Execute(const ContextPtr& ctx, std::string_view input, Runner& runner) = 0;
  // The attempt status of a normalised output.
  virtual CaseStatus Judge(const ContextPtr& ctx, std::string_view output) = 0;
  virtual Kind GetKind() const = 0;
  // The kind's output record (raw JSON) of a runner result.
  virtual Result<std::string> Normalize(const ContextPtr& ctx, const RawResult& raw) = 0;
  // Whether the input can be run; the refusal's text is shown to the model.
  virtual orvello::Status ValidateInput(std::string_view input) = 0;
};

using CasePtr = std::shared_ptr<Case>;

// Where cases live. Implementations are thread-safe.
class Store {
 public:
  virtual ~Store() = default;
  // Fails when a case of that id exists.
  virtual orvello::Status CreateCase(const ContextPtr& ctx, const CaseRecord& c) = 0;
  virtual Result<CaseRecord> GetCase(const ContextPtr& ctx, std::string_view id) = 0;
  // The cases of the task in ascending order of their ids (file names); empty when none.
  virtual Result<std::vector<CaseRecord>> ListCasesByTask(const ContextPtr& ctx,
                                                          std::string_view task_id) = 0;
  // At most max_bytes bytes (4096 when max_bytes <= 0), marked when cut.
  virtual Result<std::string> ReadArtifact(const ContextPtr& ctx, std::string_view id,
                                           int64_t max_bytes) = 0;
  // Writes the case, creating it when missing.
  virtual orvello::Status UpdateCase(const ContextPtr& ctx, const CaseRecord& c) = 0;
};

// Keeps one captured output stream. Implementations are thread-safe.
class ArtifactWriter {
 public:
  virtual ~ArtifactWriter() = default;
  // Answers the id under which the bytes were stored.
  virtual Result<std::string> WriteArtifact(const ContextPtr& ctx, std::string_view id,
                                            std::string_view bytes) = 0;
};

// Makes ids: prefix, "_" and a unique suffix. Implementations are thread-safe.
class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  virtual std::string New(std::string_view prefix) = 0;
};

// The id generator of the system: prefix, "_" and 12 lower-case hex digits of 6 bytes from the
// cryptographic random source; prefix + "_unknown" when the source fails. Prefixes in use:
// "vc" cases, "va" artifact pairs, "vt" runs. No state.
class RandomIDGenerator final : public IDGenerator {
 public:
  std::string New(std::string_view prefix) override;
};

// The six verification tools, in the order the agent registers them: "verify",
// "create_verify_case", "run_verify_case", "list_verify_cases", "read_verify_case",
// "read_verify_artifact_excerpt".
const std::vector<std::string>& ToolNames();

// The agent runtime's verification service: the stop gate asks CurrentRevision and
// ListCasesByTask, and the tool dispatcher hands every call whose name Tool knows to
// RunVerifyTool. Implementations are thread-safe.
class VerifyToolRunner {
 public:
  virtual ~VerifyToolRunner() = default;
  // The workspace revision ("gitworkspace:<sha256>" or "workspace:<sha256>"); empty without a
  // workspace. Blocks for two git runs; ctx ends them.
  virtual std::string CurrentRevision(const ContextPtr& ctx) = 0;
  virtual Result<std::vector<CaseRecord>> ListCasesByTask(const ContextPtr& ctx,
                                                          std::string_view task_id) = 0;
  // Runs one of the six tools for the turn task_id and answers its result envelope; see
  // tools.h. sink and message may be null; the sink receives the case events on this thread.
  virtual tools::RunResult RunVerifyTool(const ContextPtr& ctx,
                                         const std::shared_ptr<channel::EventSink>& sink,
                                         const types::MessagePtr& message, std::string_view task_id,
                                         const types::ToolCall& call) = 0;
  // The placeholder tool of one of the six names (to register, so the model sees it and the
  // permission pipeline can classify its calls); nullptr for any other name.
  virtual tools::ToolPtr Tool(std::string_view name) = 0;
};

}  // namespace orvello::verify
