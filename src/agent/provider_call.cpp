// One model call of the step loop: completed whole, or streamed through the channel's relay.
#include <utility>

#include "agent/stream_relay.h"
#include "agent/turn.h"
#include "base/text.h"
#include "config/config.h"
#include "diagnostic/diagnostic.h"
#include "provider/errors.h"

namespace orvello::agent {

// A channel streams only when it is registered and implements StreamingChannel; an unknown channel
// name counts as non-streaming.
bool Turn::isStreamingChannel() const {
  auto it = eq_->channels.find(msg_->channel);
  return it != eq_->channels.end() &&
         std::dynamic_pointer_cast<channel::StreamingChannel>(it->second) != nullptr;
}

// Streaming also needs the channel's configuration entry with stream set; with no configuration at
// all, nothing streams.
bool Turn::streamingEnabled() const {
  if (!eq_->cfg) return false;
  auto it = eq_->cfg->channels.find(msg_->channel);
  return it != eq_->cfg->channels.end() && it->second.stream;
}

Result<providerCall> Turn::callProvider(const ContextPtr& turn_ctx,
                                        const provider::Request& request) {
  const types::Message& m = *msg_;
  if (!eq_->provider) return Fail("agent has no provider");
  // Both checks must pass before streaming, which the later at() lookup and cast rely on to find a
  // registered streaming channel.
  if (!isStreamingChannel() || !streamingEnabled()) {
    provider::Completion done = eq_->provider->Complete(turn_ctx, request);
    if (done.err) {
      // A refusal that came with its text is the model's answer.
      if (provider::IsRefusalError(*done.err) && done.response && done.response->message &&
          !text::TrimSpace(done.response->message->content).empty()) {
        return providerCall{.response = std::make_shared<provider::Response>(*done.response)};
      }
      return Fail(diagnostic::Wrap(*done.err, "provider.openai.complete_failed",
                                   "provider/openai/complete", "provider complete request failed",
                                   diagnostic::Context("session_id", m.session_id, "turn_id",
                                                       turn_id_, "streaming", false)));
    }
    // An absent response becomes an empty one, so the caller always gets a non-null response.
    auto response =
        std::make_shared<provider::Response>(done.response.value_or(provider::Response{}));
    std::string finish = response->finish_reason;
    return providerCall{.response = std::move(response), .finish_reason = std::move(finish)};
  }

  Result<provider::StreamPtr> stream = eq_->provider->Stream(turn_ctx, request);
  if (!stream) {
    return Fail(diagnostic::Wrap(
        stream.error(), "provider.openai.stream.start_failed", "provider/openai/stream",
        "provider stream request failed",
        diagnostic::Context("session_id", m.session_id, "turn_id", turn_id_, "streaming", true)));
  }
  // Closed on every way out, after the relay has ended.
  struct Closer {
    // Refers to the stream result declared earlier, which therefore outlives it; the status Close
    // returns is discarded.
    types::Stream& s;
    ~Closer() { (void)s.Close(); }  // the answer is read or failed already
  } closer{**stream};

  // The message the relay sends to the channel carries the turn's ids and routing fields, with
  // role assistant.
  types::Message stream_msg;
  stream_msg.turn_id = turn_id_;
  stream_msg.session_id = m.session_id;
  stream_msg.channel = m.channel;
  stream_msg.chat_id = m.chat_id;
  stream_msg.role = "assistant";
  auto channel = std::dynamic_pointer_cast<channel::StreamingChannel>(eq_->channels.at(m.channel));
  const StreamDiagnosticContext where{.session_id = m.session_id, .turn_id = turn_id_};

  streamRelay relay(turn_ctx, std::move(channel), std::move(stream_msg));
  // consumeStream reads the whole stream into a response and stats, passing pieces through the
  // relay. finish gets the consumer's error, so the relay ends the channel's stream either way,
  // and it returns any channel error of its own.
  auto [consumed, consumer_err] = consumeStream(turn_ctx, **stream, &relay, where);
  std::optional<Error> channel_err = relay.finish(consumer_err);

  // A consumer error wins over a channel error. Relay errors raised during consumption, and a
  // channel error from finish, are wrapped with the stream stats; any other consumer error passes
  // through unwrapped.
  if (consumer_err) {
    if (const auto* relayed = As<streamRelayError>(*consumer_err)) {
      return Fail(wrapDesktopStreamSendError(relayed->err, consumed.stats, where));
    }
    return Fail(*consumer_err);
  }
  if (channel_err) return Fail(wrapDesktopStreamSendError(channel_err, consumed.stats, where));
  // A streamed call's finish reason comes from the stream stats rather than from the response.
  std::string finish = consumed.stats.last_finish_reason;
  return providerCall{.response = std::move(consumed.response),
                      .streamed = true,
                      .finish_reason = std::move(finish)};
}

}  // namespace orvello::agent
