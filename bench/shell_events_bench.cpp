// Host events through browser mode: 100,000 events of 200 bytes emitted by the host and read by
// one page over GET /api/events (net::Client with the SSE reader, as a page's fetch would read
// them). Targets: at least 20,000 events/s end to end, and Emit's 99th percentile under 50 us
// while the one reader has stopped reading.
//
// For the throughput, the ring is made large enough to hold the whole run, so the reader gets
// every event (with the default ring a reader this far behind would get a gap instead, by
// design). Emit is timed with the default ring, as the program runs it: once the ring is full,
// each event replaces the oldest.
//
// Anchor, in the same run: the same 100,000 frames sent whole by a plain loopback server
// (testing::FakeServer) and read by the same client and SSE reader: the ceiling of the socket
// and the parsing, without the shell.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "desktop/shell/shell.h"
#include "net/client.h"
#include "net/sse.h"
#include "testing/fake_server.h"

namespace {

namespace shell = orvello::desktop::shell;
namespace net = orvello::net;
using orvello::Background;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 100000;

const std::string& Value() {
  static const std::string value = [] {
    std::string v = R"({"type":"assistant.delta","id":"0123456789abcdef","payload":{"text":")";
    while (v.size() < 200 - 3) v += 'x';
    return v + "\"}}";
  }();
  return value;
}

const shell::AssetTable& NoAssets() {
  static const shell::AssetTable table;
  return table;
}

// A shell in browser mode for the whole program.
struct Shell {
  explicit Shell(shell::EventRingOptions events) {
    char tmpl[] = "/tmp/shell-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    options.assets = &NoAssets();
    options.mode = shell::ShellMode::kBrowser;
    options.url_file = dir + "/url";
    options.events = events;
    runner = std::thread([this] {
      (void)shell::Shell::Run(options, bindings, [this](shell::ShellContext& c) { ctx.Set(&c); },
                              nullptr);
    });
    // Background never ends, so this returns once the shell has handed over its context.
    (void)ctx.Wait(Background());
    std::ifstream in(options.url_file);
    std::string url;
    std::getline(in, url);
    origin = url.substr(0, url.find("/#t="));
    token = url.substr(url.find("#t=") + 3);
  }

  std::unique_ptr<net::Response> Events(net::Client& client, uint64_t after) {
    auto req = net::NewRequest("GET", origin + "/api/events?after=" + std::to_string(after));
    req->headers.Set("X-Orvello-Token", token);
    auto resp = client.Stream(Background(), std::move(*req));
    if (!resp || (*resp)->Status() != 200) std::abort();
    return std::move(*resp);
  }

  shell::ShellContext& Ctx() { return **ctx.Wait(Background()); }
  uint64_t last = 0;  // the seq of the newest event emitted so far

  std::string dir;
  shell::ShellOptions options;
  shell::Bindings bindings;
  orvello::OneShot<shell::ShellContext*> ctx;
  std::string origin, token;
  std::thread runner;  // left running: the program ends with the benchmark
};

Shell& RoomyShell() {
  static auto* s = new Shell({.max_events = 4 * kEvents, .max_bytes = 512 << 20});
  return *s;
}

Shell& DefaultShell() {
  static auto* s = new Shell({});
  return *s;
}

net::Client& Client() {
  static auto* client = [] {
    net::ClientOptions o;
    o.proxy = net::ProxySettings{};
    return new net::Client(o);
  }();
  return *client;
}

void BM_BrowserEventsToOneReader(benchmark::State& state) {
  Shell& s = RoomyShell();
  for (auto _ : state) {
    auto resp = s.Events(Client(), s.last);
    std::thread emitter([&] {
      for (int i = 0; i < kEvents; ++i) {
        if (!s.Ctx().Emit("orvello:event", Value())) std::abort();
      }
    });
    net::SSEReader reader(*resp);
    net::SSEEvent ev;
    int got = 0;
    while (got < kEvents && reader.Next(ev)) {
      if (ev.event != "orvello:event") std::abort();  // a gap: the ring was too small
      ++got;
    }
    emitter.join();
    if (got != kEvents) std::abort();
    s.last += kEvents;
    resp->Close();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_BrowserEventsToOneReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmitWhileTheReaderStalls(benchmark::State& state) {
  Shell& s = DefaultShell();
  std::vector<double> micros;
  micros.reserve(kEvents);
  for (auto _ : state) {
    auto stalled = s.Events(Client(), s.last);  // opened, never read
    for (int i = 0; i < kEvents; ++i) {
      auto start = Clock::now();
      if (!s.Ctx().Emit("orvello:event", Value())) std::abort();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    s.last += kEvents;
    stalled->Close();
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}
BENCHMARK(BM_EmitWhileTheReaderStalls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnchorPlainServerSameFrames(benchmark::State& state) {
  static auto* server = [] {
    auto* srv = new orvello::testing::FakeServer();
    std::string body;
    for (int i = 1; i <= kEvents; ++i) {
      body += orvello::testing::SSEFrame(Value(), "orvello:event", std::to_string(i));
    }
    std::vector<orvello::testing::Chunk> chunks;
    for (size_t off = 0; off < body.size(); off += 256 << 10) chunks.push_back({body.substr(off, 256 << 10)});
    srv->Reply("GET", "/events", orvello::testing::FakeReply::Events(std::move(chunks)));
    return srv;
  }();
  for (auto _ : state) {
    auto req = net::NewRequest("GET", server->URL("/events"));
    auto resp = Client().Stream(Background(), std::move(*req));
    if (!resp) std::abort();
    net::SSEReader reader(**resp);
    net::SSEEvent ev;
    int got = 0;
    while (got < kEvents && reader.Next(ev)) ++got;
    if (got != kEvents) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_AnchorPlainServerSameFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
