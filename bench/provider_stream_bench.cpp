// Relaying a streamed model answer of 5,000 chunks. End to end against the fake endpoint on
// 127.0.0.1 (HTTP, event filter, event decoding, JSON, conversion), and the same answer from
// memory, which is what the adapter itself costs per chunk.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "net/reader.h"
#include "net/sse.h"
#include "provider/openai/openai.h"
#include "provider/openai/sse_filter.h"
#include "testing/fake_openai.h"

namespace {

using namespace orvello;
using orvello::provider::openai::OpenAIConfig;

constexpr int kChunks = 5000;

// A long answer cut into kChunks text events (plus the opening, finish, usage and [DONE]).
std::vector<std::string> Events() {
  testing::FakeAnswer answer;
  for (int i = 0; i < kChunks; ++i) answer.content += "tok" + std::to_string(i % 10) + " ";
  answer.content.resize(kChunks * 5);
  answer.usage = testing::FakeUsage{1200, 5000, 6200};
  return testing::StreamEvents(answer, testing::StreamShape{.text_piece = 5});
}

void BM_RelayFromFakeServer(benchmark::State& state) {
  testing::FakeOpenAIServer fake;
  fake.Server().Reply("POST", "/v1/chat/completions", testing::EventsReply(Events()));
  OpenAIConfig cfg;
  cfg.api_key = "sk-bench";
  cfg.api_base = fake.BaseURL();
  cfg.allow_local_endpoints = true;
  auto p = provider::openai::New(cfg);
  provider::Request req;
  auto msg = std::make_shared<types::Message>();
  msg->role = "user";
  msg->content = "go";
  req.messages = {msg};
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
BENCHMARK(BM_RelayFromFakeServer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeFromMemory(benchmark::State& state) {
  std::string body;
  for (const std::string& e : Events()) body += e;
  int64_t chunks = 0;
  for (auto _ : state) {
    net::StringReader src(body);
    provider::openai::EmptySSEEventFilter filter(src);
    net::SSEReader events(filter);
    provider::ToolCallAccumulator calls;
    for (;;) {
      auto ev = events.Next();
      if (!ev || ev->data == "[DONE]") break;
      auto rec = provider::openai::DecodeChatCompletion(ev->data);
      for (auto& c : provider::openai::ChunksFromSDKChunk(calls, *rec)) {
        ++chunks;
        benchmark::DoNotOptimize(c.delta.data());
      }
    }
  }
  state.SetItemsProcessed(chunks);
}
BENCHMARK(BM_DecodeFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
