/*
 * Exposes the six verification tools to the tool registry and executes them. Manager::Tool builds
 * a Placeholder for each name, carrying description, JSON schema and permission classification but
 * refusing to run. The runtime routes the calls through RunVerifyTool instead, which decodes the
 * arguments, calls the Manager, reports case events to an optional sink and wraps the outcome in a
 * tool envelope. The verify tool creates a shell case at the current revision and runs it at once,
 * while the other tools act on stored cases or artifacts by id. classifyVerifyShell and
 * summarizeCommand shape the permission prompts.
 */
#include "verify/tools.h"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/event/event.h"
#include "base/text.h"
#include "channel/channel.h"
#include "tools/envelope.h"
#include "trustpolicy/trustpolicy.h"
#include "verify/shell_case.h"

namespace orvello::verify {

namespace {

// RunVerifyTool and NewPlaceholder dispatch on these exact strings.
constexpr std::string_view kVerify = "verify";
constexpr std::string_view kCreate = "create_verify_case";
constexpr std::string_view kRun = "run_verify_case";
constexpr std::string_view kList = "list_verify_cases";
constexpr std::string_view kRead = "read_verify_case";
constexpr std::string_view kExcerpt = "read_verify_artifact_excerpt";

// Only kind and command are required; a missing required, cwd or timeout_sec reaches RunVerify as
// unset, empty or 0.
constexpr std::string_view kVerifySchema =
    R"({"type":"object","properties":{)"
    R"("kind":{"type":"string","enum":["shell"],"description":"Verification kind. Only shell is currently supported."},)"
    R"("command":{"type":"string","description":"Shell command that proves the relevant behavior, such as a targeted test, build, or formatter check. Keep it as narrow as practical."},)"
    R"("required":{"type":"boolean","description":"Whether this verification must pass before finalizing. Defaults to true."},)"
    R"("target_files":{"type":"array","items":{"type":"string"},"description":"Workspace-relative files this verification covers; include changed files when practical."},)"
    R"("cwd":{"type":"string","description":"Workspace-relative directory to run the command in. Defaults to the workspace root; prefer this over cd chains."},)"
    R"("timeout_sec":{"type":"integer","minimum":1,"description":"Command timeout in seconds. Increase only for known slow checks."})"
    R"(},"required":["kind","command"],"additionalProperties":false})";
// input may be any JSON object; it is kept raw and handed to the Manager unchanged.
constexpr std::string_view kCreateSchema =
    R"({"type":"object","properties":{)"
    R"("task_id":{"type":"string","description":"Turn or task id this case belongs to."},)"
    R"("kind":{"type":"string","enum":["shell"],"description":"Verification kind."},)"
    R"("required":{"type":"boolean","description":"Whether this case must pass before finalizing."},)"
    R"("input":{"type":"object","description":"Kind-specific verification input."},)"
    R"("target_files":{"type":"array","items":{"type":"string"},"description":"Workspace-relative files this case covers."})"
    R"(},"required":["task_id","kind","input"],"additionalProperties":false})";
constexpr std::string_view kRunSchema =
    R"({"type":"object","properties":{)"
    R"("case_id":{"type":"string","description":"Verification case id to run."})"
    R"(},"required":["case_id"],"additionalProperties":false})";
constexpr std::string_view kListSchema =
    R"({"type":"object","properties":{)"
    R"("task_id":{"type":"string","description":"Turn or task id whose verification cases should be listed."})"
    R"(},"required":["task_id"],"additionalProperties":false})";
constexpr std::string_view kReadSchema =
    R"({"type":"object","properties":{)"
    R"("case_id":{"type":"string","description":"Verification case id to read."})"
    R"(},"required":["case_id"],"additionalProperties":false})";
// When max_bytes is absent it decodes as 0 and is passed to the Manager as it is.
constexpr std::string_view kExcerptSchema =
    R"({"type":"object","properties":{)"
    R"("artifact_id":{"type":"string","description":"Verification artifact id to read."},)"
    R"("max_bytes":{"type":"integer","minimum":1,"maximum":65536,"description":"Maximum bytes to return."})"
    R"(},"required":["artifact_id"],"additionalProperties":false})";

using Classifier = std::function<tools::PermissionAssessment(std::string_view args)>;

// Represents a verify tool wherever tools are listed or classified: name, description, schema,
// metadata and permission assessment are real, but Run always fails, because the calls are
// executed by RunVerifyTool, which has the Manager and the event sink.
class Placeholder final : public tools::Tool,
                          public tools::MetadataTool,
                          public tools::PermissionClassifier {
 public:
  Placeholder(std::string name, std::string description, std::string schema,
              tools::PermissionClass permission_class, Classifier classifier)
      : name_(std::move(name)),
        description_(std::move(description)),
        schema_(std::move(schema)),
        permission_class_(std::move(permission_class)),
        classifier_(std::move(classifier)) {}

  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  std::string Schema() const override { return schema_; }
  tools::RunResult Run(const ContextPtr& ctx, std::string_view args) override {
    // Reaching this means the call was dispatched like an ordinary tool instead of through
    // RunVerifyTool.
    return {"", Error("verify tools must be handled by the active runtime")};
  }
  tools::ToolMetadata Metadata() const override {
    return {.name = name_,
            .description = description_,
            .permission_class = permission_class_,
            .requires_workspace = false,
            .affects_paths = false};
  }
  // Without a classifier, the class given at construction fixes the assessment; with one, the
  // classifier decides everything and only a blank summary is filled with the tool name.
  tools::PermissionAssessment Classify(std::string_view args) const override {
    if (!classifier_) {
      return {.permission_class = permission_class_,
              .confirm = tools::NeedsConfirmation(permission_class_),
              .summary = name_};
    }
    tools::PermissionAssessment a = classifier_(args);
    if (a.summary.empty()) a.summary = name_;
    return a;
  }

 private:
  const std::string name_;
  const std::string description_;
  const std::string schema_;
  const tools::PermissionClass permission_class_;
  const Classifier classifier_;
};

// ---------------------------------------------------------------------------------------
// Arguments

struct VerifyArgs {
  std::string kind;
  std::string command;
  // Optional so that an absent flag can default to true while an explicit false is kept.
  std::optional<bool> required;
  std::vector<std::string> target_files;
  std::string cwd;
  // 0 when absent; copied into the shell input unchanged.
  int64_t timeout_sec = 0;
};

void ReadJson(json::ObjectReader& r, VerifyArgs& out) {
  r.Get("kind", out.kind);
  r.Get("command", out.command);
  r.Get("required", out.required);
  r.Get("target_files", out.target_files);
  r.Get("cwd", out.cwd);
  r.Get("timeout_sec", out.timeout_sec);
}

struct CreateArgs {
  std::string task_id;
  std::string kind;
  std::optional<bool> required;
  std::string input;
  std::vector<std::string> target_files;
};

void ReadJson(json::ObjectReader& r, CreateArgs& out) {
  r.Get("task_id", out.task_id);
  r.Get("kind", out.kind);
  r.Get("required", out.required);
  // Kept as raw JSON text rather than decoded, since its shape depends on the kind.
  r.GetRaw("input", out.input);
  r.Get("target_files", out.target_files);
}

struct CaseIDArgs {
  std::string case_id;
};

void ReadJson(json::ObjectReader& r, CaseIDArgs& out) { r.Get("case_id", out.case_id); }

struct TaskIDArgs {
  std::string task_id;
};

void ReadJson(json::ObjectReader& r, TaskIDArgs& out) { r.Get("task_id", out.task_id); }

struct ExcerptArgs {
  std::string artifact_id;
  int64_t max_bytes = 0;
};

void ReadJson(json::ObjectReader& r, ExcerptArgs& out) {
  r.Get("artifact_id", out.artifact_id);
  r.Get("max_bytes", out.max_bytes);
}

// ---------------------------------------------------------------------------------------
// Classifiers

tools::PermissionAssessment ClassifyVerify(std::string_view args) {
  // A field that does not decode stays empty; the call itself reports bad arguments.
  VerifyArgs a;
  (void)tools::DecodeArgs(args, a);
  // Arguments that fail to decode leave an empty command, which classifies as shell read with the
  // summary "verify: shell".
  tools::PermissionClass cls = classifyVerifyShell(a.command);
  const bool confirm = tools::NeedsConfirmation(cls);
  return {.permission_class = std::move(cls),
          .reason = "run verification command",
          .affected_paths = std::move(a.target_files),
          .confirm = confirm,
          .summary = "verify: " + summarizeCommand(a.command)};
}

// What a run of the case would execute: the stored command, so the user approves what runs
// rather than an opaque id.
tools::PermissionAssessment ClassifyRunCase(const std::weak_ptr<Manager>& manager,
                                            std::string_view args) {
  CaseIDArgs a;
  (void)tools::DecodeArgs(args, a);
  const bool blank = text::TrimSpace(a.case_id).empty();
  // This default, shell write with confirmation, stands whenever no stored command is found; a
  // stored command can only raise it to destructive, never lower it, so a read-only command still
  // prompts as shell write.
  tools::PermissionAssessment out{
      .permission_class = std::string(tools::kPermissionShellWrite),
      .reason = "run verification command",
      .confirm = true,
      .summary = blank ? "run_verify_case" : "run_verify_case " + a.case_id};
  // The tool holds the manager weakly, so it may be gone; then, as for a blank id, the default
  // stands.
  std::shared_ptr<Manager> m = manager.lock();
  if (m == nullptr || blank) return out;
  // Classification has no caller context, so the lookup runs under Background() and cannot be
  // cancelled.
  auto c = m->GetCase(Background(), a.case_id);
  // The latest attempt's input is classified; a missing case, a case with no attempts or an
  // undecodable input keeps the default.
  if (!c || c->attempts.empty()) return out;
  auto input = DecodeShellInput(c->attempts.back().input);
  if (!input) return out;
  if (classifyVerifyShell(input->command) == tools::kPermissionDestructive) {
    out.permission_class = std::string(tools::kPermissionDestructive);
  }
  // A found command replaces the id in the summary, e.g. "run_verify_case: go test ./..." for that
  // stored command.
  out.summary = "run_verify_case: " + summarizeCommand(input->command);
  return out;
}

// ---------------------------------------------------------------------------------------
// Running

class Call {
 public:
  // Keeps references to the caller's context and sink, so a Call must not outlive them;
  // RunVerifyTool creates it on its stack for one dispatch.
  Call(const ContextPtr& ctx, const std::shared_ptr<channel::EventSink>& sink,
       std::string_view task_id)
      : ctx_(ctx), sink_(sink), task_id_(task_id) {}

  // Hands one case event to the sink, if there is one; its failure does not stop the call.
  void Emit(std::string_view type, const CaseRecord* c, const Error* err) const {
    if (sink_ == nullptr) return;
    std::map<std::string, std::string> payload;
    if (c != nullptr) {
      payload["case_id"] = c->id;
      payload["task_id"] = c->task_id;
      payload["status"] = c->status;
    }
    if (err != nullptr) payload["error"] = err->Message();
    auto event = agent::event::New(std::string(type), "", std::string(task_id_), payload);
    // An event that cannot be built is dropped, as is the sink's own error, so reporting never
    // changes the tool result.
    if (!event) return;
    (void)sink_->AgentEvent(ctx_, *event);
  }

  // A failed result still emits the same event type, carrying only the error and no case fields.
  void Emit(std::string_view type, const Result<CaseRecord>& r) const {
    if (r) {
      Emit(type, &*r, nullptr);
    } else {
      Emit(type, nullptr, &r.error());
    }
  }

 private:
  const ContextPtr& ctx_;
  const std::shared_ptr<channel::EventSink>& sink_;
  std::string_view task_id_;
};

// Pairs the envelope meant for the model with the error itself, so the caller gets both the
// structured failure and err.
tools::RunResult Failure(std::string_view summary, std::string_view code, const Error& err,
                         const nlohmann::json& details = nullptr) {
  return {tools::Failure(summary, code, err.Message(), true, details), err};
}

tools::RunResult CaseSuccess(std::string_view summary, const CaseRecord& c) {
  return {tools::Success(summary, tools::Data::Record(json::Encode(c))), std::nullopt};
}

// Steps run in a fixed order: decode the arguments, check the kind, build the shell input, create
// the case, emit created, run it, emit run. A failed create stops before any run, and each emit
// happens whether or not its step succeeded.
tools::RunResult RunVerify(Manager& m, const Call& call, const ContextPtr& ctx,
                           std::string_view task_id, std::string_view args) {
  constexpr std::string_view kFailed = "verification failed";
  VerifyArgs a;
  if (Status st = tools::DecodeArgs(args, a); !st) {
    return Failure(kFailed, "tool.invalid_args", st.error());
  }
  if (a.kind != kKindShell) {
    return Failure(kFailed, "verify.unsupported_kind",
                   Error("unsupported verify kind " + text::Quote(a.kind)), {{"kind", a.kind}});
  }
  // An absent required flag means the case must pass; only an explicit false makes it optional.
  const bool required = a.required.value_or(true);
  auto input = json::Encode(ShellInput{.command = a.command,
                                       .cwd = a.cwd,
                                       .timeout_sec = a.timeout_sec,
                                       .target_files = a.target_files});
  if (!input) return Failure(kFailed, "verify.input_marshal_failed", input.error());
  // The case is tied to the revision current at creation, and its target files go both into the
  // input and separately.
  auto created = m.CreateCase(ctx, task_id, kKindShell, *input, required, m.CurrentRevision(ctx),
                              a.target_files);
  call.Emit("verify.case.created", created);
  if (!created) return Failure(kFailed, "verify.create_failed", created.error());
  auto ran = m.RunCase(ctx, created->id);
  call.Emit("verify.case.run", ran);
  if (!ran) {
    return Failure(kFailed, "verify.run_failed", ran.error(), {{"case_id", created->id}});
  }
  // The summary carries the run's status, e.g. "passed" yields "verification passed"; a run whose
  // check fails still returns a successful tool result here.
  return CaseSuccess("verification " + ran->status, *ran);
}

tools::RunResult RunCreate(Manager& m, const Call& call, const ContextPtr& ctx,
                           std::string_view args) {
  CreateArgs a;
  // Unlike the other tools, bad arguments here return a bare error with an empty envelope rather
  // than a tool.invalid_args failure, and the kind is not checked here.
  if (Status st = tools::DecodeArgs(args, a); !st) return {"", st.error()};
  auto created = m.CreateCase(ctx, a.task_id, a.kind, a.input, a.required.value_or(true),
                              m.CurrentRevision(ctx), a.target_files);
  call.Emit("verify.case.created", created);
  if (!created) {
    return Failure("create verification case failed", "verify.create_failed", created.error());
  }
  return CaseSuccess("created verification case", *created);
}

// The case_id argument; a blank one is refused.
Result<std::string> DecodeCaseID(std::string_view args) {
  CaseIDArgs a;
  if (Status st = tools::DecodeArgs(args, a); !st) return Fail(st.error());
  // Whitespace-only ids such as "  " are refused, but a non-blank id is returned untrimmed, so "
  // vc_1" is looked up with its space.
  if (text::TrimSpace(a.case_id).empty()) return Fail("case_id is required");
  return a.case_id;
}

tools::RunResult RunRunCase(Manager& m, const Call& call, const ContextPtr& ctx,
                            std::string_view args) {
  constexpr std::string_view kFailed = "run verification case failed";
  auto id = DecodeCaseID(args);
  if (!id) return Failure(kFailed, "tool.invalid_args", id.error());
  auto ran = m.RunCase(ctx, *id);
  call.Emit("verify.case.run", ran);
  if (!ran) return Failure(kFailed, "verify.run_failed", ran.error(), {{"case_id", *id}});
  return CaseSuccess("verification " + ran->status, *ran);
}

tools::RunResult RunRead(Manager& m, const ContextPtr& ctx, std::string_view args) {
  constexpr std::string_view kFailed = "read verification case failed";
  auto id = DecodeCaseID(args);
  if (!id) return Failure(kFailed, "tool.invalid_args", id.error());
  auto c = m.GetCase(ctx, *id);
  if (!c) return Failure(kFailed, "verify.read_failed", c.error(), {{"case_id", *id}});
  return CaseSuccess("read verification case", *c);
}

tools::RunResult RunList(Manager& m, const ContextPtr& ctx, std::string_view args) {
  constexpr std::string_view kFailed = "list verification cases failed";
  TaskIDArgs a;
  if (Status st = tools::DecodeArgs(args, a); !st) {
    return Failure(kFailed, "tool.invalid_args", st.error());
  }
  // An empty task_id is not refused here and goes to the Manager as it is.
  auto cases = m.ListCasesByTask(ctx, a.task_id);
  if (!cases) {
    return Failure(kFailed, "verify.list_failed", cases.error(), {{"task_id", a.task_id}});
  }
  // The success carries every case the Manager returned, encoded together as one record.
  return {tools::Success("listed verification cases", tools::Data::Record(EncodeCaseList(*cases))),
          std::nullopt};
}

tools::RunResult RunExcerpt(Manager& m, const ContextPtr& ctx, std::string_view args) {
  constexpr std::string_view kFailed = "read verification artifact failed";
  ExcerptArgs a;
  if (Status st = tools::DecodeArgs(args, a); !st) {
    return Failure(kFailed, "tool.invalid_args", st.error());
  }
  auto text = m.ReadArtifact(ctx, a.artifact_id, a.max_bytes);
  if (!text) {
    return Failure(kFailed, "verify.artifact_read_failed", text.error(),
                   {{"artifact_id", a.artifact_id}});
  }
  // The flag comes from searching the returned text for the marker the store appends; any
  // occurrence of that text sets it.
  const bool truncated = text->find("[artifact truncated]") != std::string::npos;
  nlohmann::json data = {{"artifact_id", a.artifact_id}, {"text", *text}};
  return {tools::SuccessTruncated("read verification artifact", data, truncated), std::nullopt};
}

// Linear scan over ToolNames(); RunVerifyTool refuses any other name before dispatching.
bool IsToolName(std::string_view name) {
  for (const std::string& known : ToolNames()) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace

tools::PermissionClass classifyVerifyShell(std::string_view command) {
  // Matching runs on the trimmed, lower-cased text, while linuxCommandWrites is given the command
  // as received.
  const std::string text = text::ToLower(text::TrimSpace(command));
  if (text.empty()) return std::string(tools::kPermissionShellRead);
  if (trustpolicy::hasHighRiskShellSyntax(text) || trustpolicy::linuxCommandWrites(command)) {
    return std::string(tools::kPermissionShellWrite);
  }
  // Any ">" counts, including one inside quotes or in "2>&1", as does "sed -i" anywhere, so such
  // commands are never classified as reads.
  if (text.find('>') != std::string::npos || text.find("sed -i") != std::string::npos) {
    return std::string(tools::kPermissionShellWrite);
  }
  // text is non-empty after trimming, which the front() call relies on; from here only the first
  // word, and for git the second, decide the class.
  const std::vector<std::string_view> words = text::Fields(text);
  const std::string_view first = words.front();
  if (first == "cat" || first == "find" || first == "grep" || first == "head" || first == "ls" ||
      first == "pwd" || first == "rg" || first == "tail" || first == "wc") {
    return std::string(tools::kPermissionShellRead);
  }
  // Only the listed subcommands are reads, and the subcommand must be the second word: "git -C dir
  // status" sees "-c" and becomes shell write.
  if (first == "git") {
    const std::string_view second = words.size() > 1 ? words[1] : std::string_view();
    if (second == "branch" || second == "diff" || second == "log" || second == "rev-parse" ||
        second == "show" || second == "status") {
      return std::string(tools::kPermissionShellRead);
    }
    return std::string(tools::kPermissionShellWrite);
  }
  // Matching is exact on the first word, so "/bin/rm" or "sudo rm" fall through to shell write.
  if (first == "rm") return std::string(tools::kPermissionDestructive);
  if (first == "gh") return std::string(tools::kPermissionSharedState);
  return std::string(tools::kPermissionShellWrite);
}

// Keeps summaries within 80 bytes: a 100-byte command becomes its first 77 bytes plus "...", 80
// bytes in all; commands of 80 bytes or fewer pass unchanged, and a blank one gives "shell".
std::string summarizeCommand(std::string_view command) {
  std::string_view trimmed = text::TrimSpace(command);
  if (trimmed.empty()) return "shell";
  if (trimmed.size() <= 80) return std::string(trimmed);
  return std::string(text::TruncateBytes(trimmed, 77)) + "...";
}

// Returns null for any name that is not one of the six.
tools::ToolPtr NewPlaceholder(std::string_view name, std::weak_ptr<Manager> manager) {
  // The lambda captures name by reference and is only called inside this function.
  auto make = [&](std::string_view description, std::string_view schema,
                  std::string_view permission_class, Classifier classifier = nullptr) {
    return std::make_shared<Placeholder>(std::string(name), std::string(description),
                                         std::string(schema), std::string(permission_class),
                                         std::move(classifier));
  };
  // The shell write class given here is what Metadata reports; Classify does not use it, because
  // ClassifyVerify derives the class from the command.
  if (name == kVerify) {
    return make(
        "Create and run a tracked shell verification for the current turn. Use this after "
        "meaningful edits with the narrowest relevant test, build, or check so final answers "
        "can cite evidence.",
        kVerifySchema, tools::kPermissionShellWrite, ClassifyVerify);
  }
  if (name == kCreate) {
    return make(
        "Create a tracked verification case without running it. Prefer verify unless you need "
        "advanced manual case management.",
        kCreateSchema, "");
  }
  if (name == kRun) {
    return make("Run or retry one tracked verification case by id.", kRunSchema,
                tools::kPermissionShellWrite,
                [manager = std::move(manager)](std::string_view args) {
                  return ClassifyRunCase(manager, args);
                });
  }
  if (name == kList) {
    return make("List tracked verification cases for a task.", kListSchema,
                tools::kPermissionReadWorkspace);
  }
  if (name == kRead) {
    return make("Read one tracked verification case by id.", kReadSchema,
                tools::kPermissionReadWorkspace);
  }
  if (name == kExcerpt) {
    return make(
        "Read a bounded excerpt from a verification artifact such as captured stdout or "
        "stderr.",
        kExcerptSchema, tools::kPermissionReadWorkspace);
  }
  return nullptr;
}

tools::RunResult RunVerifyTool(Manager* manager, const ContextPtr& ctx,
                               const std::shared_ptr<channel::EventSink>& sink,
                               std::string_view task_id, const types::ToolCall& call) {
  // A null manager and an unknown name are plain errors, with no envelope and no events.
  if (manager == nullptr) return {"", Error("verify manager is not configured")};
  if (!IsToolName(call.name)) return {"", Error("unknown verify tool " + text::Quote(call.name))};
  // Only the three tools that create or run cases are given the Call; reads and listings emit no
  // events.
  const Call events(ctx, sink, task_id);
  if (call.name == kVerify) return RunVerify(*manager, events, ctx, task_id, call.args);
  if (call.name == kCreate) return RunCreate(*manager, events, ctx, call.args);
  if (call.name == kRun) return RunRunCase(*manager, events, ctx, call.args);
  if (call.name == kList) return RunList(*manager, ctx, call.args);
  if (call.name == kRead) return RunRead(*manager, ctx, call.args);
  // Reached only by a name that passed IsToolName and matched none of the five above.
  return RunExcerpt(*manager, ctx, call.args);
}

tools::RunResult Manager::RunVerifyTool(const ContextPtr& ctx,
                                        const std::shared_ptr<channel::EventSink>& sink,
                                        const types::MessagePtr& message, std::string_view task_id,
                                        const types::ToolCall& call) {
  return verify::RunVerifyTool(this, ctx, sink, task_id, call);
}

tools::ToolPtr Manager::Tool(std::string_view name) {
  // weak_from_this yields an empty pointer unless this Manager is owned by a shared_ptr; in that
  // case run_verify_case always prompts with its default class.
  return NewPlaceholder(name, weak_from_this());
}

}  // namespace orvello::verify
