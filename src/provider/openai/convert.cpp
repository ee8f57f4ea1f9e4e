// Converting answers and streamed chunk records into the program's records.
#include "provider/openai/openai.h"

namespace orvello::provider::openai {

types::Usage ConvertUsage(const CompletionUsage& u) {
  // A field-by-field copy; the "cached_tokens" detail becomes cached_prompt_tokens.
  return types::Usage{.prompt_tokens = u.prompt_tokens,
                      .completion_tokens = u.completion_tokens,
                      .total_tokens = u.total_tokens,
                      .cached_prompt_tokens = u.cached_tokens,
                      .reasoning_tokens = u.reasoning_tokens};
}

Completion ResponseFromChatCompletion(const ChatCompletion& completion) {
  auto message = std::make_shared<types::Message>();
  message->role = "assistant";
  Response response{message, ConvertUsage(completion.usage), {}};
  // An answer without choices still yields an empty assistant message carrying the usage.
  if (completion.choices.empty()) return Completion{std::move(response), std::nullopt};

  // Only the first choice is used; any others are ignored.
  const ChatChoice& choice = completion.choices.front();
  response.finish_reason = choice.finish_reason;
  message->content = choice.message.content;
  message->reasoning_content = choice.message.reasoning;
  for (const ChatToolCall& c : choice.message.tool_calls) {
    message->tool_calls.push_back(types::ToolCall{c.id, c.function.name, c.function.arguments});
  }
  // A refusal fills the empty content and is also returned as a "refusal" error next to the
  // response, so callers get both the text and a failure.
  if (message->content.empty() && !choice.message.refusal.empty()) {
    message->content = choice.message.refusal;
    return Completion{std::move(response),
                      ToError(APIError(0, "", "refusal", choice.message.refusal))};
  }
  return Completion{std::move(response), std::nullopt};
}

std::vector<types::Chunk> ChunksFromSDKChunk(ToolCallAccumulator& calls,
                                             const ChatCompletionChunk& chunk) {
  std::vector<types::Chunk> out;
  types::Usage usage = ConvertUsage(chunk.usage);
  // Compared against a default Usage, so a chunk whose counts are all zero carries no usage.
  bool has_usage = usage != types::Usage{};
  // A chunk without choices yields either one chunk holding only the usage or nothing.
  if (chunk.choices.empty()) {
    if (has_usage) {
      types::Chunk only_usage;
      only_usage.usage = usage;
      out.push_back(std::move(only_usage));
    }
    return out;
  }
  for (const ChatChoice& choice : chunk.choices) {
    const ChatMessage& delta = choice.message;
    // A text chunk is made only when it has text, reasoning, a refusal or a finish reason; a delta
    // holding only tool calls adds no empty chunk.
    if (!delta.content.empty() || !delta.reasoning.empty() || !delta.refusal.empty() ||
        !choice.finish_reason.empty()) {
      types::Chunk c;
      // A refusal in a stream is delivered as ordinary text.
      c.delta = delta.content.empty() ? delta.refusal : delta.content;
      c.reasoning_delta = delta.reasoning;
      c.finish_reason = choice.finish_reason;
      out.push_back(std::move(c));
    }
    for (const ChatToolCall& tc : delta.tool_calls) {
      types::ToolCallDelta fragment{tc.index, tc.id, tc.function.name, tc.function.arguments};
      const types::ToolCall* joined = calls.Append(fragment);
      // Later fragments of a call usually arrive without an id or name, so these are filled from
      // the call joined so far, letting every emitted fragment name its call.
      if (fragment.id.empty() && joined != nullptr) fragment.id = joined->id;
      if (fragment.name.empty() && joined != nullptr) fragment.name = joined->name;
      types::Chunk c;
      c.tool_call_delta = std::move(fragment);
      out.push_back(std::move(c));
    }
  }
  // The usage is attached once, to the last chunk made from this record.
  if (has_usage && !out.empty()) out.back().usage = usage;
  return out;
}

}  // namespace orvello::provider::openai
