// The agent's step machinery against its anchors, measured in the same run:
// - a streamed answer of 5,000 chunks through callProvider and the relay into a channel,
//   against collecting the same stream straight from the provider (the provider stream
//   bench's loop); the relay should keep at least 90% of that chunk rate;
// - rebuilding the context of a 20 MB session tape, against loading that tape; the rebuild
//   should stay within 1.25 times the load.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/context.h"
#include "agent/turn.h"
#include "base/context.h"
#include "base/json.h"
#include "config/config.h"
#include "provider/openai/openai.h"
#include "tape/jsonl/store.h"
#include "tape/tape.h"
#include "testing/fake_channel.h"
#include "testing/fake_openai.h"
#include "testing/temp_dir.h"

namespace {

using namespace orvello;
namespace fs = std::filesystem;

constexpr int kChunks = 5000;

std::vector<std::string> StreamEvents() {
  testing::FakeAnswer answer;
  for (int i = 0; i < kChunks; ++i) answer.content += "tok" + std::to_string(i % 10) + " ";
  answer.content.resize(kChunks * 5);
  answer.usage = testing::FakeUsage{1200, 5000, 6200};
  return testing::StreamEvents(answer, testing::StreamShape{.text_piece = 5});
}

provider::ProviderPtr Adapter(const testing::FakeOpenAIServer& fake) {
  provider::openai::OpenAIConfig cfg;
  cfg.api_key = "sk-bench";
  cfg.api_base = fake.BaseURL();
  cfg.allow_local_endpoints = true;
  return provider::openai::New(cfg);
}

provider::Request Request() {
  provider::Request req;
  auto msg = std::make_shared<types::Message>();
  msg->role = "user";
  msg->content = "go";
  req.messages = {msg};
  return req;
}

// The anchor: the provider's stream read to its end, as the provider stream bench does.
void BM_CollectFromProvider(benchmark::State& state) {
  testing::FakeOpenAIServer fake;
  fake.Server().Reply("POST", "/v1/chat/completions", testing::EventsReply(StreamEvents()));
  provider::ProviderPtr p = Adapter(fake);
  provider::Request req = Request();
  int64_t chunks = 0;
  for (auto _ : state) {
    auto s = p->Stream(Background(), req);
    if (!s) {
      state.SkipWithError("stream");
      return;
    }
    for (;;) {
      auto c = (*s)->Recv();
      if (!c) break;
      ++chunks;
      benchmark::DoNotOptimize(c->delta.data());
    }
    (void)(*s)->Close();
  }
  state.SetItemsProcessed(chunks);
}
BENCHMARK(BM_CollectFromProvider)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same stream through callProvider: relayed to a reading channel and merged.
void BM_CallProviderThroughRelay(benchmark::State& state) {
  testing::FakeOpenAIServer fake;
  fake.Server().Reply("POST", "/v1/chat/completions", testing::EventsReply(StreamEvents()));
  auto channel = testing::FakeChannel::New("desktop", testing::FakeChannel::kStreaming);
  auto agent = agent::Agent::New("bench-agent", nullptr);
  auto cfg = std::make_shared<config::Config>(config::Default());
  (void)agent->Equip([&](agent::Equipment& e) -> Status {
    e.provider = Adapter(fake);
    e.cfg = cfg;
    e.channels = {{"desktop", channel}};
    return Ok();
  });
  auto msg = std::make_shared<types::Message>();
  msg->session_id = "bench";
  msg->channel = "desktop";
  agent::Turn turn(*agent, agent->Equipped(), msg, "turn-bench");
  provider::Request req = Request();
  int64_t chunks = 0;
  for (auto _ : state) {
    auto call = turn.callProvider(Background(), req);
    if (!call || !call->streamed) {
      state.SkipWithError("call");
      return;
    }
    chunks += kChunks + 2;  // the text chunks, the finish reason and the usage
    benchmark::DoNotOptimize(call->response->message->content.data());
  }
  state.SetItemsProcessed(chunks);
}
BENCHMARK(BM_CallProviderThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

// A session of about 20 MB: turns of a user message, a tool call, its 2 KB result and an
// answer, after the start anchor.
const std::string& TapeDir() {
  static testing::TempDir dir("agent-bench");
  static bool written = [] {
    std::ofstream out(dir.path() + "/bench.jsonl", std::ios::binary);
    auto write = [&](const Result<tape::Entry>& e) { out << *json::Encode(*e) << '\n'; };
    write(tape::NewAnchorEntry("session/start", types::JsonMap{{"owner", "\"human\""}}));
    std::string output;
    for (int i = 0; i < 40; ++i)
      output += "line " + std::to_string(i) + ": some tool output <ok> & fine\n";
    size_t bytes = 0;
    for (int t = 0; bytes < 20u << 20; ++t) {
      std::string turn = "turn-" + std::to_string(t);
      types::Message user{
          .id = "u" + std::to_string(t),
          .turn_id = turn,
          .session_id = "bench",
          .channel = "desktop",
          .role = "user",
          .content = "Please look at src/file" + std::to_string(t) + ".cpp and fix the bug.",
          .created_at = Now()};
      types::Message call = user;
      call.id = "a" + std::to_string(t);
      call.role = "assistant";
      call.content = "Reading the file first.";
      call.tool_calls = {
          {"call-" + std::to_string(t), "read", R"({"path":"src/file.cpp","limit":200})"}};
      call.usage =
          types::Usage{.prompt_tokens = 1200, .completion_tokens = 40, .total_tokens = 1240};
      types::ToolResult result{.tool_call_id = "call-" + std::to_string(t),
                               .turn_id = turn,
                               .tool_name = "read",
                               .content = output,
                               .permission_class = "read_workspace"};
      types::Message answer = call;
      answer.id = "f" + std::to_string(t);
      answer.tool_calls.clear();
      answer.content = "Fixed: the loop bound was off by one; tests pass now.";
      for (const Result<tape::Entry>& e :
           {tape::NewMessageEntry(user), tape::NewMessageEntry(call),
            tape::NewToolResultEntry(result), tape::NewMessageEntry(answer)}) {
        std::string line = *json::Encode(*e);
        bytes += line.size() + 1;
        out << line << '\n';
      }
    }
    return true;
  }();
  (void)written;
  return dir.path();
}

void BM_LoadTape(benchmark::State& state) {
  auto store = tape::jsonl::NewStore(TapeDir());
  int64_t bytes = int64_t(fs::file_size(TapeDir() + "/bench.jsonl"));
  for (auto _ : state) {
    auto entries = store->Load(Background(), "bench");
    if (!entries) state.SkipWithError("load");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_LoadTape)->Unit(benchmark::kMillisecond);

void BM_BuildContext(benchmark::State& state) {
  agent::Equipment eq;
  eq.store = tape::jsonl::NewStore(TapeDir());
  int64_t bytes = int64_t(fs::file_size(TapeDir() + "/bench.jsonl"));
  for (auto _ : state) {
    auto messages = agent::buildContext(eq, Background(), "bench");
    if (!messages) state.SkipWithError("build");
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_BuildContext)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
