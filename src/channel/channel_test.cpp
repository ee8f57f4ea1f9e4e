/*
 * Exercises the ability interfaces on test channels. A plain channel offers only Channel, while a
 * rich one implements every ability and records what it receives, so calls made through different
 * casts can be checked on one object. A scripted stream feeds StreamSend fixed chunks and then
 * ends. Further tables check capability resolution over a map of channels and the exact JSON
 * written and read for the question records.
 */
#include "channel/channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace orvello::channel {
namespace {

// Inherits Channel virtually so that, in RichChannel, it shares the single Channel base with every
// ability; otherwise its Name, Send, Start and Stop would not serve the abilities' Channel, and
// converting a RichChannel to ChannelPtr would be ambiguous.
class PlainChannel : public virtual Channel {
 public:
  explicit PlainChannel(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Status Send(const ContextPtr&, const types::Message&) override { return Ok(); }
  Status Start(const ContextPtr&, std::shared_ptr<types::MessageQueue>) override { return Ok(); }
  Status Stop(const ContextPtr&) override { return Ok(); }

 private:
  std::string name_;
};

// A surface with every ability, as the desktop window has.
class RichChannel final : public PlainChannel,
                          public SurfaceCapability,
                          public StreamingChannel,
                          public Confirmer,
                          public Questioner,
                          public EventSink {
 public:
  RichChannel(std::string name, bool render_ui)
      : PlainChannel(std::move(name)), render_ui_(render_ui) {}
  Capabilities SurfaceCapabilities() const override { return {.render_ui = render_ui_}; }
  // Reads chunks until Recv fails. The end-of-stream error counts as success and any other error
  // is returned; every delta read before it is appended to streamed.
  Status StreamSend(const ContextPtr&, const types::Message&, types::Stream& stream) override {
    while (true) {
      auto chunk = stream.Recv();
      if (!chunk) return Is(chunk.error(), kEndOfStream) ? Ok() : Status(Fail(chunk.error()));
      streamed += chunk->delta;
    }
  }
  // Approves every call except those whose permission class is destructive.
  Result<bool> Confirm(const ContextPtr&, const ConfirmRequest& req) override {
    return req.permission_class != "destructive";
  }
  Result<AskQuestionResponse> AskQuestion(const ContextPtr&, const AskQuestionRequest&) override {
    return AskQuestionResponse{.skipped = true};
  }
  Status AgentEvent(const ContextPtr&, const agent::event::AgentEvent& event) override {
    events.push_back(event.type);
    return Ok();
  }

  std::string streamed;
  std::vector<std::string> events;

 private:
  bool render_ui_;
};

// Hands out its deltas in order, one per Recv, then kEndOfStream on every later call; Close has
// nothing to release.
class ScriptedStream final : public types::Stream {
 public:
  explicit ScriptedStream(std::vector<std::string> deltas) : deltas_(std::move(deltas)) {}
  Status Close() override { return Ok(); }
  Result<types::Chunk> Recv() override {
    if (next_ >= deltas_.size()) return Fail(kEndOfStream);
    return types::Chunk{.delta = deltas_[next_++]};
  }

 private:
  std::vector<std::string> deltas_;
  size_t next_ = 0;
};

TEST(ChannelTest, AbilitiesAreDiscoveredOnOneObject) {
  ChannelPtr rich = std::make_shared<RichChannel>("desktop", true);
  ChannelPtr plain = std::make_shared<PlainChannel>("wechat");
  auto ctx = Background();

  // The plain channel implements none of the abilities, so these casts give null.
  EXPECT_FALSE(std::dynamic_pointer_cast<EventSink>(plain));
  EXPECT_FALSE(std::dynamic_pointer_cast<Confirmer>(plain));

  auto sink = std::dynamic_pointer_cast<EventSink>(rich);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->AgentEvent(ctx, {.type = "tool.call"}));
  auto confirmer = std::dynamic_pointer_cast<Confirmer>(rich);
  ASSERT_TRUE(confirmer);
  EXPECT_EQ(confirmer->Confirm(ctx, {.permission_class = "destructive"}).value(), false);
  EXPECT_EQ(std::dynamic_pointer_cast<Questioner>(rich)->AskQuestion(ctx, {}).value().skipped,
            true);
  auto streaming = std::dynamic_pointer_cast<StreamingChannel>(rich);
  ASSERT_TRUE(streaming);
  ScriptedStream stream({"Hel", "lo"});
  // The stream's two deltas must arrive joined as Hello on the same object.
  ASSERT_TRUE(streaming->StreamSend(ctx, types::Message{}, stream));

  // All abilities reach the same object (one Channel base).
  auto& concrete = static_cast<RichChannel&>(*sink);
  // The static_cast from EventSink down to RichChannel is allowed because EventSink is a direct
  // non-virtual base; the Channel base is virtual and could only be cast down dynamically.
  EXPECT_EQ(concrete.streamed, "Hello");
  EXPECT_EQ(concrete.events, std::vector<std::string>{"tool.call"});
  EXPECT_EQ(confirmer->Name(), "desktop");
}

// desktop renders UI only when enabled, and capture is a surface that answers false. wechat lacks
// SurfaceCapability, and an unknown name, an empty name and a null pointer all give the default.
TEST(ChannelTest, ResolveCapabilities) {
  std::map<std::string, ChannelPtr> channels = {
      {"desktop", std::make_shared<RichChannel>("desktop", true)},
      {"capture", std::make_shared<RichChannel>("capture", false)},
      {"wechat", std::make_shared<PlainChannel>("wechat")},
      {"nil", nullptr},
  };
  struct Case {
    std::string name;
    bool enabled;
    bool want;
  };
  const Case cases[] = {
      {"desktop", true, true}, {"desktop", false, false}, {"capture", true, false},
      {"wechat", true, false}, {"unknown", true, false},  {"", true, false},
      {"nil", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveCapabilities(channels, c.name, c.enabled).render_ui, c.want)
        << c.name << " " << c.enabled;
  }
}

// The exact texts fix key order and which keys are omitted: skipped and label are written even
// when false or empty, question and options are written even on an empty request, and a record
// whose keys are all empty is {}.
TEST(ChannelTest, QuestionRecordsJson) {
  struct Case {
    std::string name;
    std::function<Result<std::string>()> encode;
    std::string want;
  };
  const Case cases[] = {
      {"skipped only", [] { return json::Encode(AskQuestionResponse{.skipped = true}); },
       R"({"skipped":true})"},
      {"selection still writes skipped false",
       [] {
         // Positional initialisation follows the field order, so this is id a, label Option A,
         // empty free text and skipped false.
         return json::Encode(AskQuestionResponse{"a", "Option A", "", false});
       },
       R"({"selected_option_id":"a","selected_label":"Option A","skipped":false})"},
      {"free text", [] { return json::Encode(AskQuestionResponse{.free_text = "mine"}); },
       R"({"free_text":"mine","skipped":false})"},
      {"empty request", [] { return json::Encode(AskQuestionRequest{}); },
       R"({"question":"","options":[]})"},
      {"full request",
       [] {
         // Option B sets only its label, so its object holds nothing else.
         return json::Encode(AskQuestionRequest{
             "s",
             "t",
             "Pick one",
             {{"a", "A", "the first", true}, {.label = "B"}},
             true,
             TeamContext{"tm", "run", "a1", "Reviewer", "reviewer", "review", "t1"}});
       },
       R"({"session_id":"s","turn_id":"t","question":"Pick one","options":[)"
       R"({"id":"a","label":"A","description":"the first","recommended":true},{"label":"B"}],)"
       R"("allow_free_text":true,"team_context":{"team_id":"tm","team_run_id":"run",)"
       R"("agent_id":"a1","agent_name":"Reviewer","agent_role":"reviewer","phase":"review",)"
       R"("task_id":"t1"}})"},
      {"empty team context", [] { return json::Encode(TeamContext{}); }, "{}"},
      {"option with empty label", [] { return json::Encode(QuestionOption{}); }, R"({"label":""})"},
  };
  for (const auto& c : cases) {
    auto got = c.encode();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Unknown keys, including the extra key inside an option, are ignored; a null array element
// decodes to a default option, and a null team_context leaves it absent.
TEST(ChannelTest, QuestionRecordsDecode) {
  auto req = json::Decode<AskQuestionRequest>(
      R"({"question":"Q","options":[{"label":"A","extra":1},null],"team_context":null,)"
      R"("allow_free_text":true,"unknown":{}})");
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(*req, (AskQuestionRequest{
                      .question = "Q", .options = {{.label = "A"}, {}}, .allow_free_text = true}));

  // A null options array decodes to an empty vector.
  auto null_options = json::Decode<AskQuestionRequest>(R"({"options":null})");
  ASSERT_TRUE(null_options);
  EXPECT_TRUE(null_options->options.empty());

  // A type mismatch fails the decode, and the message names the field path joined by a dot, here
  // options.label.
  auto wrong = json::Decode<AskQuestionRequest>(R"({"options":[{"label":3}]})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot unmarshal number into field options.label of type string");

  auto resp = json::Decode<AskQuestionResponse>(R"({"skipped":"no"})");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "json: cannot unmarshal string into field skipped of type bool");
}

}  // namespace
}  // namespace orvello::channel
