// Streaming 10 MB of server-sent events from a loopback server through the client and the
// SSE reader. Compare the three: parsing alone must run far above the other two, and reading
// events must keep up with reading raw bytes, so the socket, not our parsing, sets the pace.
// The input and the server are made before any timing starts, and parsing alone reads the
// events in place, so each figure is the work it names and nothing else.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.h"
#include "net/sse.h"
#include "testing/fake_server.h"

namespace {

using orvello::Background;
using orvello::Is;
using orvello::kEndOfStream;
namespace net = orvello::net;
namespace testing = orvello::testing;

constexpr size_t kTotal = 10 << 20;

// Chat-completion-like events, about 180 bytes each.
const std::string& Payload() {
  static const std::string payload = [] {
    std::string out;
    out.reserve(kTotal + 512);
    for (int i = 0; out.size() < kTotal; ++i) {
      out += testing::SSEFrame(
          R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"token )" +
          std::to_string(i) + R"( of the answer"},"finish_reason":null}]})");
    }
    return out;
  }();
  return payload;
}

testing::FakeServer& Server() {
  static auto* server = [] {
    auto* s = new testing::FakeServer();
    std::vector<testing::Chunk> chunks;
    const std::string& p = Payload();
    for (size_t off = 0; off < p.size(); off += 256 << 10)
      chunks.push_back({p.substr(off, 256 << 10)});
    s->Reply("GET", "/sse", testing::FakeReply::Events(std::move(chunks)));
    return s;
  }();
  return *server;
}

// Hands out a text held elsewhere without copying it.
class ViewReader final : public net::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  orvello::Result<size_t> Read(char* dst, size_t n) override {
    if (data_.empty()) return orvello::Fail(kEndOfStream);
    const size_t k = std::min(n, data_.size());
    std::memcpy(dst, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
};

std::unique_ptr<net::Response> Open(net::Client& client) {
  auto req = net::NewRequest("GET", Server().URL("/sse"));
  auto resp = client.Stream(Background(), std::move(*req));
  if (!resp) std::abort();
  return std::move(*resp);
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string& payload = Payload();
  size_t events = 0;
  for (auto _ : state) {
    ViewReader src(payload);
    net::SSEReader reader(src);
    net::SSEEvent ev;
    while (reader.Next(ev)) {
      benchmark::DoNotOptimize(ev.data.data());
      ++events;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Payload().size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_StreamRawBytes(benchmark::State& state) {
  net::ClientOptions opts;
  opts.proxy = net::ProxySettings{};
  net::Client client(opts);
  Server();
  std::vector<char> buf(64 << 10);
  size_t total = 0;
  for (auto _ : state) {
    auto resp = Open(client);
    for (;;) {
      auto n = resp->Read(buf.data(), buf.size());
      if (!n) {
        if (!Is(n.error(), kEndOfStream)) state.SkipWithError("read failed");
        break;
      }
      total += *n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_StreamRawBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamEvents(benchmark::State& state) {
  net::ClientOptions opts;
  opts.proxy = net::ProxySettings{};
  net::Client client(opts);
  Server();
  size_t events = 0;
  for (auto _ : state) {
    auto resp = Open(client);
    net::SSEReader reader(*resp);
    net::SSEEvent ev;
    for (;;) {
      auto st = reader.Next(ev);
      if (!st) {
        if (!Is(st.error(), kEndOfStream)) state.SkipWithError("read failed");
        break;
      }
      benchmark::DoNotOptimize(ev.data.data());
      ++events;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Payload().size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
