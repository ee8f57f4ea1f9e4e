/*
 * Tests for building the context window from tape fixtures, for the bootstrap anchor, for
 * truncateMessages and for the quick payload readers. BuildContextTest copies a fixture over
 * s1.jsonl in a temporary directory. It opens a fresh JSONL store with the default config and
 * calls buildContext, so every build reads only what that one file holds. The truncation table
 * writes messages as short spec strings. It builds records from them and maps the result back to
 * specs, so inputs and expectations read as plain lists. The payload test holds each quick reader
 * to the general JSON decoder on every payload the reader accepts.
 */
#include "agent/context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/payload_reader.h"
#include "agent/test_support.h"
#include "agent/turn.h"
#include "config/config.h"
#include "memory/memory.h"
#include "tape/jsonl/store.h"

namespace orvello::agent {
namespace {

// ORVELLO_SOURCE_DIR comes from the build; fixtures are read in place from the source tree and
// copied into the temporary directory before each build.
const std::string kTestdata = std::string(ORVELLO_SOURCE_DIR) + "/testdata/agent/";

// "role: content" per message; a tool message also names its call and error flag.
std::vector<std::string> Render(const std::vector<types::MessagePtr>& messages) {
  std::vector<std::string> out;
  for (const types::MessagePtr& m : messages) {
    // One line per message. For example, a failed result for call b reads "tool: [cancelled before
    // completion] (b, error)", and a plain assistant message reads "assistant: answer 2".
    std::string line = m->role + ": " + m->content;
    if (m->tool_result) {
      line += " (" + m->tool_result->tool_call_id + (m->tool_result->is_error ? ", error)" : ")");
    }
    out.push_back(line);
  }
  return out;
}

class BuildContextTest : public ::testing::Test {
 protected:
  Result<std::vector<types::MessagePtr>> Build(const std::string& fixture) {
    // With an empty fixture name no file is copied, so the store finds no tape and the build must
    // give an empty list rather than an error.
    if (!fixture.empty()) {
      // Overwriting is needed because one test may call Build several times on the same directory,
      // as FixtureTable does in its loop and again afterwards.
      std::filesystem::copy_file(kTestdata + fixture, dir_.Path("s1.jsonl"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    Equipment eq;
    eq.store = tape::jsonl::NewStore(dir_.path());
    eq.cfg = std::make_shared<config::Config>(config::Default());
    return buildContext(eq, Background(), testsupport::kSession);
  }
  testing::TempDir dir_{"orvello-context"};
};

TEST_F(BuildContextTest, FixtureTable) {
  // Expected windows, traced. In compact_after_ten_turns, the eight turns before the compact entry
  // (q03 to q10, the default of 8) come first, then the summary, then q11; q01 and q02 fall
  // outside. In reset.jsonl the window opens at the reset anchor. In modes_and_events the mode
  // anchors and events leave no message, while the handoff anchor shows its state. In
  // unanswered_calls, call b has no result, so it gets a cancelled error result.
  struct Case {
    std::string fixture;  // "" for no tape at all
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"reset.jsonl",
       {R"(assistant: [Anchor created: session/reset]: {"owner":"human"})", "user: second",
        "assistant: answer 2"}},
      {"compact_after_ten_turns.jsonl",
       {"user: q03", "assistant: a03", "user: q04", "assistant: a04", "user: q05", "assistant: a05",
        "user: q06", "assistant: a06", "user: q07", "assistant: a07", "user: q08", "assistant: a08",
        "user: q09", "assistant: a09", "user: q10", "assistant: a10",
        "assistant: [Compact]: summary of ten turns", "user: q11"}},
      {"compact_first.jsonl", {"assistant: [Compact]: earlier work", "user: q1", "assistant: a1"}},
      {"modes_and_events.jsonl",
       {R"(assistant: [Anchor created: session/start]: {"owner":"human"})", "user: plan it",
        R"(assistant: [Anchor created: handoff/review]: {"owner":"human","summary":{"a":[{"y":2,"z":1}],"b":1}})",
        "user: go on"}},
      {"unanswered_calls.jsonl",
       {R"(assistant: [Anchor created: session/start]: {"owner":"human"})", "user: read both",
        "assistant: ", "tool: content of a (a)", "tool: [cancelled before completion] (b, error)",
        "user: next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Result<std::vector<types::MessagePtr>> got = Build(c.fixture);
    // ASSERT stops at the first case that fails to build, and SCOPED_TRACE names that fixture in
    // the failure.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Render(*got), c.want);
  }

  // The repaired result carries the call and the assistant's turn.
  Result<std::vector<types::MessagePtr>> repaired = Build("unanswered_calls.jsonl");
  ASSERT_TRUE(repaired.has_value());
  // Index 4 follows the anchor, the user message, the assistant call message and a's result. The
  // cancelled result takes its turn, session and tool name from the call it answers, not from
  // empty defaults.
  const types::Message& cancelled = *(*repaired)[4];
  EXPECT_EQ(cancelled.turn_id, "t1");
  EXPECT_EQ(cancelled.session_id, "s1");
  EXPECT_EQ(cancelled.tool_result->tool_name, "read");
  EXPECT_EQ(cancelled.tool_result->turn_id, "t1");
  // The assistant message keeps all three of its calls, each with its args text as stored.
  EXPECT_EQ((*repaired)[2]->tool_calls.size(), 3u);
  EXPECT_EQ((*repaired)[2]->tool_calls[0].args, R"({"path":"a.txt"})");
}

TEST_F(BuildContextTest, OlderOffloadedOutputShrinksToItsPointer) {
  Result<std::vector<types::MessagePtr>> got = Build("offloaded_results.jsonl");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<const types::Message*> tools;
  for (const auto& m : *got) {
    if (m->role == "tool") tools.push_back(m.get());
  }
  // One tool message per turn in this fixture, so the oldest of the nine is the only one beyond
  // the eight most recent turns.
  ASSERT_EQ(tools.size(), 9u);
  // Turn 1 is the ninth newest: its output shrinks; turn 2, the eighth newest, keeps it.
  const std::string pointer =
      "[Memory archived: tool_read, 30001 bytes, 401 lines. Use read_memory with "
      "memory_id=\"s1/t1-tool_read-000000000001.txt\" to inspect the full content.]";
  // The pointer replaces both the message text and the tool result's own content, so neither copy
  // carries the archived output.
  EXPECT_EQ(tools[0]->content, pointer);
  EXPECT_EQ(tools[0]->tool_result->content, pointer);
  // The eighth newest keeps its head-and-tail projection along with its memory reference and
  // truncated flag.
  EXPECT_EQ(tools[1]->content, "head 2 [Memory offload: ...] tail 2");
  EXPECT_EQ(tools[1]->tool_result->memory_refs.size(), 1u);
  EXPECT_TRUE(tools[1]->tool_result->truncated);
}

TEST_F(BuildContextTest, UnknownKindInTheWindowFailsTheBuild) {
  Result<std::vector<types::MessagePtr>> got = Build("unknown_kind.jsonl");
  ASSERT_FALSE(got.has_value());
  // The failure names the offending entry and wraps the decoder's own message.
  EXPECT_EQ(got.error().Message(), R"(build context entry "note": unknown entry kind "note")");

  // A payload that does not decode fails it too, naming the kind.
  std::ofstream(dir_.Path("s1.jsonl"), std::ios::app)
      << R"({"kind":"message","payload":{"id":5},"created_at":"2025-01-02T03:04:05Z"})" << '\n';
  // The appended message payload carries an id of the wrong type. bad.jsonl holds the note entry
  // and that payload, so the check asks only for the prefix naming the note entry.
  std::filesystem::copy_file(dir_.Path("s1.jsonl"), dir_.Path("bad.jsonl"));
  Equipment eq;
  eq.store = tape::jsonl::NewStore(dir_.path());
  got = buildContext(eq, Background(), "bad");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("build context entry \"note\": "));
}

TEST(BootstrapAnchorTest, WrittenOnceOnAnEmptyTape) {
  testsupport::Fixture f;
  const Equipment& eq = *f.agent->Equipped();
  // The second call finds a non-empty tape and writes nothing, so the tape still holds exactly one
  // entry.
  ASSERT_TRUE(ensureBootstrapAnchor(eq, Background(), "fresh").has_value());
  ASSERT_TRUE(ensureBootstrapAnchor(eq, Background(), "fresh").has_value());
  std::vector<tape::Entry> tape = f.Tape("fresh");
  ASSERT_EQ(tape.size(), 1u);
  // The anchor is named session/start, and its state records the human owner, as the fixture
  // windows above render it.
  EXPECT_EQ(tape[0].payload, R"({"name":"session/start","state":{"owner":"human"}})");
}

// Messages for the truncation table: "u3" is a user message, "c7[x,y]" a message calling x and
// y, "r7x" the result for call x, "s" a system message, "k" a compact summary.
std::vector<types::MessagePtr> Messages(const std::vector<std::string>& specs) {
  std::vector<types::MessagePtr> out;
  for (const std::string& spec : specs) {
    auto m = std::make_shared<types::Message>();
    // The spec stays as the content, so Contents can hand the spec back unchanged after
    // truncation.
    m->content = spec;
    if (spec == "s") {
      m->role = "system";
    } else if (spec == "k") {
      m->role = "assistant";
      // The compact summary is recognised by its "[Compact]: " prefix. Contents turns it back into
      // "k".
      m->content = "[Compact]: old";
    } else if (spec[0] == 'c') {
      m->role = "assistant";
      size_t open = spec.find('[');
      // The ids sit between the brackets. For "c2[a,b]", open is 2, and the length size-open-2 =
      // 7-2-2 = 3 gives "a,b" without the closing bracket.
      std::string ids = spec.substr(open + 1, spec.size() - open - 2);
      // Splits on commas, and the last id ends at ids.size(). For "a,b": at 0, comma 1 gives "a";
      // at 2, no comma, so comma becomes 3 and gives "b"; at 4 the loop stops.
      for (size_t at = 0; at <= ids.size();) {
        size_t comma = ids.find(',', at);
        if (comma == std::string::npos) comma = ids.size();
        m->tool_calls.push_back({.id = ids.substr(at, comma - at), .name = "t", .args = "{}"});
        at = comma + 1;
      }
    } else if (spec[0] == 'r') {
      m->role = "tool";
      // Only the last character becomes the call id, so "r2a" and "r9a" both answer a call named
      // "a"; the digit only keeps specs readable.
      m->tool_result = types::ToolResult{.tool_call_id = spec.substr(spec.size() - 1)};
    } else {
      m->role = "user";
    }
    out.push_back(m);
  }
  return out;
}

std::vector<std::string> Contents(const std::vector<types::MessagePtr>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m->content == "[Compact]: old" ? "k" : m->content);
  return out;
}

TEST(TruncateMessagesTest, Table) {
  std::vector<std::string> fifty;
  for (int i = 1; i <= 50; ++i) fifty.push_back(std::string("u").append(std::to_string(i)));
  // The twenty newest, u31 to u50.
  std::vector<std::string> newest20(fifty.end() - 20, fifty.end());

  // One call answered by 29 results: a group of 30 messages.
  std::vector<std::string> big_group = {"c9[a]"};
  // Thirty messages in all. That is more than the keep count of 20, so the case below checks that
  // a group is never split.
  for (int i = 0; i < 29; ++i) big_group.push_back("r9a");

  // Traces. With keep 2, walking back from u3 gives one message; the next group, c2 with both
  // results, brings the total to four. The group is still taken whole, and u1 is then dropped.
  // With c2[a,b] answered only for a, the call and r2a both go, and r5z answers no call at all.
  // With keep 0 the default count of 20 applies. A lone stray result beside a system message
  // leaves only the system message.
  struct Case {
    std::string name;
    std::vector<std::string> input;
    int64_t keep;
    std::string current;  // "" for none
    std::vector<std::string> want;
  } cases[] = {
      {"system, old summary and the newest twenty",
       [&] {
         std::vector<std::string> v{"s", "k"};
         v.insert(v.end(), fifty.begin(), fifty.end());
         return v;
       }(),
       20, "",
       [&] {
         std::vector<std::string> v{"s", "k"};
         v.insert(v.end(), newest20.begin(), newest20.end());
         return v;
       }()},
      {"a newest group larger than the count is kept whole",
       [&] {
         std::vector<std::string> v{"s", "k", "u1", "u2"};
         v.insert(v.end(), big_group.begin(), big_group.end());
         return v;
       }(),
       20, "",
       [&] {
         std::vector<std::string> v{"s", "k"};
         v.insert(v.end(), big_group.begin(), big_group.end());
         return v;
       }()},
      {"incomplete call dropped with its results, stray results dropped",
       {"u1", "c2[a,b]", "r2a", "r5z", "c3[c]", "r3c", "u4"},
       20,
       "",
       {"u1", "c3[c]", "r3c", "u4"}},
      {"the current message is added", {"u1", "u2"}, 20, "now", {"u1", "u2", "now"}},
      {"keep 0 means 20", fifty, 0, "", newest20},
      {"groups are taken whole until the count is reached",
       {"u1", "c2[a,b]", "r2a", "r2b", "u3"},
       2,
       "",
       {"c2[a,b]", "r2a", "r2b", "u3"}},
      {"nothing but system messages", {"s", "r1a"}, 5, "", {"s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::MessagePtr> input = Messages(c.input);
    types::MessagePtr current;
    // current stays null when the case names none, and truncateMessages then adds nothing.
    if (!c.current.empty()) current = Messages({c.current})[0];
    EXPECT_EQ(Contents(truncateMessages(input, c.keep, current)), c.want);
  }

  // The current message already in the list, by record or by id, is not added again.
  std::vector<types::MessagePtr> input = Messages({"u1", "u2"});
  input[1]->id = "id-2";
  // A separate record that shares only the id, so the second check tests matching by id rather
  // than by the same pointer.
  auto same_id = std::make_shared<types::Message>(*input[1]);
  EXPECT_EQ(truncateMessages(input, 20, input[1]).size(), 2u);
  EXPECT_EQ(truncateMessages(input, 20, same_id).size(), 2u);
}

// The quick payload readers agree with the general decoder on everything they accept, and
// give up on what they do not handle.
TEST(PayloadReaderTest, AgreesWithTheGeneralDecoderOrGivesUp) {
  // quick records whether the quick reader should accept the payload. When false, the test only
  // requires a refusal and does not run the general decoder.
  struct Case {
    std::string name;
    std::string payload;
    bool quick;  // whether the quick reader takes it
  } messages[] = {
      {"stored message",
       R"({"id":"m1","turn_id":"t","client_message_id":"c","session_id":"s","channel":"desktop","chat_id":"x","role":"assistant","content":"a \"b\" \\ \n \u003cx\u003e é 😀 \ud83d\ude00","attachments":[{"Name":"n","MIMEType":"text/plain","Size":3,"Content":"abc","Encoding":"utf-8"}],"tool_calls":[{"id":"1","name":"read","args":{"b":[1,2.50,{"c":"}"}],"a":"x"}},{"id":"2","name":"bad","args":"not json"}],"metadata":{"model":"gpt"},"usage":{"prompt_tokens":5,"total_tokens":7},"stream_finalized":true,"created_at":"2025-01-02T03:04:05.123456789Z","memory_refs":[{"id":"r","path":"r","source":"user_input","projection":"head_tail","sha256":"ab","bytes":30000,"original_lines":-1}]})",
       true},
      {"white space around", " \n{ \"id\" : \"m\" , \"role\":\"user\" }\t", true},
      {"null member", R"({"id":"m","usage":null})", false},
      {"unknown key", R"({"id":"m","extra":1})", false},
      {"repeated key", R"({"id":"m","id":"n"})", false},
      {"malformed UTF-8", "{\"content\":\"a\xff\"}", false},
      {"lone surrogate", R"({"content":"\ud800x"})", false},
      {"fraction", R"({"usage":{"prompt_tokens":1.5}})", false},
      {"trailing text", R"({"id":"m"} x)", false},
      {"raw control character", "{\"content\":\"a\tb\"}", false},
      {"broken arguments", R"({"tool_calls":[{"id":"1","args":{"a":}}]})", false},
      {"not an object", R"(["id"])", false},
  };
  for (const Case& c : messages) {
    SCOPED_TRACE(c.name);
    tape::MessagePayload quick;
    EXPECT_EQ(readMessagePayload(c.payload, quick), c.quick);
    if (c.quick) {
      // The general decoder is the reference. Whatever the quick reader accepts must decode to an
      // equal record.
      Result<tape::MessagePayload> general = json::Decode<tape::MessagePayload>(c.payload);
      ASSERT_TRUE(general.has_value()) << general.error().Message();
      EXPECT_EQ(quick, *general);
    }
  }
  // The result payload has a negative exit code, a zero duration and an empty memory_refs list,
  // which the quick reader must read the same way.
  const std::string result =
      R"({"tool_call_id":"c","turn_id":"t","tool_name":"bash","content":"out\n","is_error":true,"permission_class":"shell_read","affected_paths":["a","b"],"truncated":true,"duration_ms":0,"exit_code":-2,"created_at":"2025-01-02T03:04:05Z","memory_refs":[]})";
  tape::ToolResultPayload quick;
  ASSERT_TRUE(readToolResultPayload(result, quick));
  EXPECT_EQ(quick, json::Decode<tape::ToolResultPayload>(result).value());
  // The quick reader refuses an exit code this large.
  EXPECT_FALSE(readToolResultPayload(R"({"exit_code":99999999999})", quick));
}

}  // namespace
}  // namespace orvello::agent
