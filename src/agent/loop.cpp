// The step loop of a turn, and the parts around it that later work extends: compaction,
// long-term memory and offload.
#include <utility>

#include "agent/turn.h"
#include "config/config.h"
#include "tape/tape.h"

namespace orvello::agent {
namespace {

int64_t configuredMaxTokens(const config::Config* cfg) {
  return cfg != nullptr && cfg->model.max_tokens > 0 ? cfg->model.max_tokens : 4096;
}

std::optional<float> configuredTemperature(const config::Config* cfg) {
  return cfg != nullptr ? cfg->model.temperature : std::nullopt;
}

}  // namespace

Result<std::vector<types::MessagePtr>> Turn::maybeAutoCompactContext(
    const ContextPtr&, const std::vector<types::MessagePtr>& messages, bool& compaction_failed) {
  compaction_failed = false;
  std::vector<types::MessagePtr> working = messages;
  working.push_back(msg_);
  return working;
}

std::vector<types::MessagePtr> Turn::withLongMemoryContext(const ContextPtr&,
                                                           std::vector<types::MessagePtr> messages,
                                                           bool) {
  return messages;
}

Status Turn::ingestMessageContent(const ContextPtr&, types::Message&, std::string_view) {
  return Ok();
}

void Turn::extractLongMemory(const ContextPtr&, const std::string&) {}

Result<Turn::LoopOutcome> Turn::runLoopWithUsage(const ContextPtr& turn_ctx,
                                                 std::vector<types::MessagePtr> messages, bool) {
  if (!eq_->provider) return Fail("agent has no provider");
  provider::Request request;
  request.messages = std::move(messages);
  request.system_prompt = eq_->prompt;
  request.tools = eq_->tools.Specs();
  request.max_tokens = configuredMaxTokens(eq_->cfg.get());
  request.temperature = configuredTemperature(eq_->cfg.get());

  provider::Completion done = eq_->provider->Complete(turn_ctx, request);
  if (!done.ok()) return Fail(*done.err);
  auto answer = done.response && done.response->message
                    ? std::make_shared<types::Message>(*done.response->message)
                    : std::make_shared<types::Message>();
  std::optional<types::Usage> usage;
  if (done.response && done.response->usage != types::Usage{}) {
    const types::Usage& u = done.response->usage;
    answer->usage = u;
    usage = types::Usage{.prompt_tokens = u.prompt_tokens,
                         .completion_tokens = u.completion_tokens,
                         .total_tokens = u.total_tokens};
  }
  normalizeAssistantMessage(*answer);
  if (Status st = persistAssistantMessage(turn_ctx, *answer); !st) return Fail(st.error());
  return LoopOutcome{.output = answer->content, .usage = usage, .streamed = false};
}

Status Turn::persistAssistantMessage(const ContextPtr& ctx, types::Message& answer) {
  if (Status st = ingestMessageContent(ctx, answer, "assistant_message"); !st) return st;
  Result<tape::Entry> entry = tape::NewMessageEntry(answer);
  if (!entry) return Fail(entry.error());
  if (!eq_->store) return Ok();
  return eq_->store->Append(ctx, msg_->session_id, *entry);
}

}  // namespace orvello::agent
