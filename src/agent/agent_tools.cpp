#include "agent/agent_tools.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "agent/turn.h"
#include "base/json.h"
#include "base/text.h"
#include "tape/tape.h"
#include "tools/envelope.h"

namespace orvello::agent {
namespace {

// The schemas, properties in the order the model reads them; written indented below.
constexpr std::string_view kAskQuestionSchema = R"({
"type":"object",
"properties":{
  "question":{"type":"string","description":"The concise question to show to the user. Ask only the decision needed to continue; do not ask for facts you can discover from the repository."},
  "options":{"type":"array","minItems":2,"maxItems":5,"items":{
    "type":"object",
    "properties":{
      "id":{"type":"string","description":"Optional stable id for this option."},
      "label":{"type":"string","description":"Short user-facing option label."},
      "description":{"type":"string","description":"One sentence explaining the impact or tradeoff of choosing this option."},
      "recommended":{"type":"boolean","description":"Mark true for the option you recommend, if any."}},
    "required":["label"],
    "additionalProperties":false}},
  "allow_free_text":{"type":"boolean","description":"Whether the user may add optional free-text clarification."}},
"required":["question","options"],
"additionalProperties":false})";

// The schema states the one-in_progress rule only in a description; runTodoWriteTool is what
// enforces it, along with trimmed non-empty ids and content and the three allowed statuses.
constexpr std::string_view kTodoWriteSchema = R"({
"type":"object",
"properties":{
  "items":{"type":"array","items":{
    "type":"object",
    "properties":{
      "id":{"type":"string","description":"Stable short id for this todo item."},
      "content":{"type":"string","description":"Concrete work item, written as an action the user could recognize."},
      "status":{"type":"string","enum":["pending","in_progress","completed"],"description":"Current item status. At most one item should be in_progress; update items as work completes."}},
    "required":["id","content","status"],
    "additionalProperties":false}}},
"required":["items"],
"additionalProperties":false})";

// Reformats a fixed schema for the model; the tests expect two-space indentation and properties
// kept in the order they are written in the literal.
std::string Indented(std::string_view schema) {
  Result<std::string> text = json::Indent(schema);
  if (!text) std::abort();  // the texts above are fixed and valid
  return *text;
}

// Only these three keys are read; an unknown key such as "extra" is accepted and ignored rather
// than rejected.
struct askQuestionArgs {
  std::string question;
  std::vector<channel::QuestionOption> options;
  bool allow_free_text = false;
};
// Options are read as a record list, so each element goes through the QuestionOption reader, which
// takes id, label, description and recommended.
void ReadJson(json::ObjectReader& r, askQuestionArgs& out) {
  r.Get("question", out.question);
  types::ReadRecords(r, "options", out.options);
  r.Get("allow_free_text", out.allow_free_text);
}

// Status is held as a free string so that any value decodes; the allowed values are checked after
// trimming, so "IN_PROGRESS" decodes but is then rejected as an invalid status.
struct todoItem {
  std::string id;
  std::string content;
  std::string status;
};
void ReadJson(json::ObjectReader& r, todoItem& out) {
  r.Get("id", out.id);
  r.Get("content", out.content);
  r.Get("status", out.status);
}
// Used when the success envelope echoes the trimmed items back as data; here the fields come out
// in id, content, status order, unlike the tape copy.
void WriteJson(json::Writer& w, const todoItem& v) {
  w.BeginObject()
      .Field("id", v.id)
      .Field("content", v.content)
      .Field("status", v.status)
      .EndObject();
}

struct todoWriteArgs {
  std::vector<todoItem> items;
};
void ReadJson(json::ObjectReader& r, todoWriteArgs& out) {
  types::ReadRecords(r, "items", out.items);
}
// Produces {"items":[...]}, the shape the model sees under data in the success envelope.
void WriteJson(json::Writer& w, const todoWriteArgs& v) {
  w.BeginObject();
  types::WriteRecords(w, "items", v.items);
  w.EndObject();
}

// Texts are trimmed before validation, so a value made only of spaces counts as empty and ids are
// compared trimmed (" a " duplicates "a").
std::string TrimmedCopy(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A failed call: the envelope, and an error whose text is the envelope's message unless the
// cause is given.
tools::RunResult Failed(std::string_view summary, std::string_view code, const std::string& message,
                        const nlohmann::json& details = nullptr,
                        std::optional<Error> cause = std::nullopt) {
  // The true passed to tools::Failure is the recoverable flag, which every failure envelope in
  // these tools carries.
  return {tools::Failure(summary, code, message, true, details), cause ? *cause : Error(message)};
}

}  // namespace

std::string askQuestionTool::Name() const { return "ask_question"; }
std::string askQuestionTool::Description() const {
  return "Ask the user to choose one concrete next step from specific options. Use this only "
         "when a preference, requirement, or product decision cannot be answered by reading "
         "files or by making a safe, low-risk assumption.";
}
// Indented once, on the first call, into a function-local static; every later call returns a copy
// of it.
std::string askQuestionTool::Schema() const {
  static const std::string kSchema = Indented(kAskQuestionSchema);
  return kSchema;
}
// The registered object never asks anything; a direct call returns empty text and this error.
tools::RunResult askQuestionTool::Run(const ContextPtr&, std::string_view) {
  return {"", Error("ask_question must be handled by the active channel")};
}

std::string todoWriteTool::Name() const { return "todo_write"; }
std::string todoWriteTool::Description() const {
  return "Record the current task checklist for multi-step or risky coding work. Use it to make "
         "progress visible; keep one item in_progress and skip it for tiny single-step requests.";
}
std::string todoWriteTool::Schema() const {
  static const std::string kSchema = Indented(kTodoWriteSchema);
  return kSchema;
}
tools::RunResult todoWriteTool::Run(const ContextPtr&, std::string_view) {
  return {"", Error("todo_write must be handled by the active runtime")};
}
// The description differs from Description() and no class is given, so approval is not demanded on
// account of one.
tools::ToolMetadata todoWriteTool::Metadata() const {
  return {.name = "todo_write",
          .description =
              "Update the audited runtime todo list for multi-step coding work; skip "
              "tiny single-step requests."};
}
tools::PermissionAssessment todoWriteTool::Classify(std::string_view) const {
  return {.summary = "update todo list"};
}

// The registry is passed by value, yet the tests read the tool back from the caller's registry; a
// second registration under the same name returns the registry's error.
Status RegisterAskQuestionTool(tools::Registry registry) {
  return registry.Register(std::make_shared<askQuestionTool>());
}

Status RegisterTodoWriteTool(tools::Registry registry) {
  return registry.Register(std::make_shared<todoWriteTool>());
}

// Checks run in a fixed order (decoding, question, option count, each label, channel lookup,
// channel capability), and the first failure decides the error code; only after all of them pass
// is the user asked.
tools::RunResult Turn::runAskQuestionTool(const ContextPtr& ctx,
                                          const types::ToolCall& call) const {
  constexpr std::string_view kFailed = "ask_question failed";
  askQuestionArgs args;
  if (Status st = tools::DecodeArgs(call.args, args); !st) {
    return Failed(kFailed, "tool.invalid_args", st.error().Message(), nullptr, st.error());
  }
  // The trimmed question is what the channel receives, so " Which? " is sent as "Which?".
  args.question = TrimmedCopy(args.question);
  if (args.question.empty()) {
    return Failed(kFailed, "ask_question.empty_question", "question is required");
  }
  // Counts are checked before labels, so six options without labels report too_many_options, not
  // an empty label.
  if (args.options.size() < 2) {
    return Failed(kFailed, "ask_question.too_few_options", "at least two options are required");
  }
  if (args.options.size() > 5) {
    return Failed(kFailed, "ask_question.too_many_options", "at most five options are allowed");
  }
  // Id and description are trimmed too; details carry the zero-based index, so a blank second
  // label reports index 1.
  for (size_t i = 0; i < args.options.size(); ++i) {
    channel::QuestionOption& o = args.options[i];
    o.id = TrimmedCopy(o.id);
    o.label = TrimmedCopy(o.label);
    o.description = TrimmedCopy(o.description);
    if (o.label.empty()) {
      return Failed(kFailed, "ask_question.empty_option_label", "option label is required",
                    {{"index", i}});
    }
  }
  // The channel is found by the name carried on the incoming message, among the channels in the
  // turn's equipment.
  auto it = eq_->channels.find(msg_->channel);
  if (it == eq_->channels.end()) {
    return Failed(kFailed, "ask_question.channel_not_found", "channel not found: " + msg_->channel);
  }
  // A channel takes part only if it also implements channel::Questioner; a channel that handles
  // only events fails here.
  auto questioner = std::dynamic_pointer_cast<channel::Questioner>(it->second);
  if (!questioner) {
    return Failed(kFailed, "ask_question.unsupported_channel",
                  "channel does not support ask_question");
  }
  // Waits as long as the channel does; the turn's context ends the wait.
  Result<channel::AskQuestionResponse> answer =
      questioner->AskQuestion(ctx, {.session_id = msg_->session_id,
                                    .turn_id = turn_id_,
                                    .question = args.question,
                                    .options = args.options,
                                    .allow_free_text = args.allow_free_text});
  if (!answer) {
    return Failed(kFailed, "ask_question.request_failed", answer.error().Message(), nullptr,
                  answer.error());
  }
  // A skipped question still counts as a success; the channel's response is encoded as the
  // envelope's data record.
  return {tools::Success("user answered question", tools::Data::Record(json::Encode(*answer))),
          std::nullopt};
}

// Validates every item before anything is written, then appends one tape event; a rejected list
// leaves the tape untouched, and the success envelope echoes the trimmed items.
tools::RunResult Turn::runTodoWriteTool(const ContextPtr& ctx, const types::ToolCall& call) const {
  constexpr std::string_view kFailed = "todo update failed";
  todoWriteArgs args;
  if (Status st = tools::DecodeArgs(call.args, args); !st) {
    return Failed(kFailed, "tool.invalid_args", st.error().Message(), nullptr, st.error());
  }
  // A missing items key and an empty array both end here.
  if (args.items.empty()) {
    return Failed(kFailed, "todo.empty_items", "items must contain at least one todo");
  }
  std::set<std::string> seen;
  int in_progress = 0;
  for (size_t i = 0; i < args.items.size(); ++i) {
    todoItem& item = args.items[i];
    item.id = TrimmedCopy(item.id);
    item.content = TrimmedCopy(item.content);
    item.status = TrimmedCopy(item.status);
    if (item.id.empty()) {
      return Failed(kFailed, "todo.missing_id", "todo id is required", {{"index", i}});
    }
    if (!seen.insert(item.id).second) {
      return Failed(kFailed, "todo.duplicate_id", "todo ids must be unique", {{"id", item.id}});
    }
    if (item.content.empty()) {
      return Failed(kFailed, "todo.missing_content", "todo content is required", {{"id", item.id}});
    }
    // The comparison is exact and case-sensitive after trimming.
    if (item.status != "pending" && item.status != "in_progress" && item.status != "completed") {
      return Failed(kFailed, "todo.invalid_status",
                    "todo status must be pending, in_progress, or completed",
                    {{"id", item.id}, {"status", item.status}});
    }
    if (item.status == "in_progress") ++in_progress;
  }
  // The whole list is counted before this check, so two in_progress items fail with no details and
  // no index.
  if (in_progress > 1) {
    return Failed(kFailed, "todo.multiple_in_progress", "at most one todo item may be in_progress");
  }

  // Event data is written with sorted keys at every level, so it reads back to the same bytes.
  nlohmann::json items = nlohmann::json::array();
  // nlohmann::json's default object type keeps keys ordered, so each item is stored on the tape as
  // content, id, status.
  for (const todoItem& item : args.items) {
    items.push_back({{"id", item.id}, {"content", item.content}, {"status", item.status}});
  }
  Result<std::string> items_text = json::Marshal(items);
  Result<tape::Entry> entry =
      items_text ? tape::NewEventEntry("todo.updated", {{"turn_id", json::QuoteString(turn_id_)},
                                                        {"items", *items_text}})
                 : Result<tape::Entry>(Fail(items_text.error()));
  if (!entry) return Failed(kFailed, "todo.event_failed", entry.error().Message());
  if (!eq_->store) return Failed(kFailed, "todo.store_missing", "tape store is not configured");
  // The store's error becomes the run's error; the failed append adds no entry to the tape.
  if (Status st = eq_->store->Append(ctx, msg_->session_id, *entry); !st) {
    return Failed(kFailed, "todo.store_failed", st.error().Message(), nullptr, st.error());
  }
  // The envelope's data repeats the trimmed items, not the raw arguments.
  return {tools::Success("updated todo list", tools::Data::Record(json::Encode(args))),
          std::nullopt};
}

}  // namespace orvello::agent
