// tools/call round trips through an MCP session against the fake MCP server, and the anchor:
// the same request bytes POSTed with a bare net::Client and the reply read whole. The session
// adds building the message, matching the response and decoding the result; its time per
// call should stay within 1.3 times the anchor's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "mcpclient/session.h"
#include "net/client.h"
#include "ratio_report.h"
#include "testing/fake_mcp.h"

namespace {

using orvello::Background;
namespace mcp = orvello::mcpclient;
namespace net = orvello::net;
namespace testing = orvello::testing;

constexpr const char* kArguments = R"({"path":"src/main.cpp","query":"TODO","limit":20})";

testing::FakeMCPServer& Server() {
  static auto* server = [] {
    auto* s = new testing::FakeMCPServer();
    s->AddTool(testing::ToolDefinition("search", "Searches"), [](const testing::FakeMCPCall&) {
      return testing::TextResult("src/main.cpp:12: // TODO: handle the error path");
    });
    return s;
  }();
  return *server;
}

std::shared_ptr<mcp::Session> Connect() {
  mcp::SessionOptions o;
  o.endpoint = *net::URL::Parse(Server().URL());
  o.http = std::make_shared<net::Client>();
  o.client = {"orvello", "Orvello", "bench"};
  auto s = mcp::Session::Connect(Background(), o);
  if (!s) std::abort();
  return *s;
}

void BM_SessionCallTool(benchmark::State& state) {
  auto session = Connect();
  for (auto _ : state) {
    auto r = session->CallTool(Background(), {.name = "search", .arguments = kArguments});
    if (!r || r->content.empty()) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(r);
  }
  (void)session->Close();
}

void BM_BareClientPost(benchmark::State& state) {
  auto session = Connect();  // for a session id the fake accepts
  net::Client client;
  const std::string body =
      std::string(
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search","arguments":)") +
      kArguments + "}}";
  for (auto _ : state) {
    auto req = net::NewRequest("POST", Server().URL(), body);
    req->headers.Set("Content-Type", "application/json");
    req->headers.Set("Accept", "application/json, text/event-stream");
    req->headers.Set("Mcp-Session-Id", session->SessionID());
    req->headers.Set("MCP-Protocol-Version", "2025-11-25");
    auto reply = client.Do(Background(), std::move(*req));
    if (!reply || reply->status != 200) state.SkipWithError("post failed");
    benchmark::DoNotOptimize(reply);
  }
  (void)session->Close();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto tune = [](benchmark::internal::Benchmark* b) {
    b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
  };
  tune(benchmark::RegisterBenchmark("call_tool/session", BM_SessionCallTool));
  tune(benchmark::RegisterBenchmark("call_tool/bare_post", BM_BareClientPost));
  orvello::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  orvello::bench::PrintRatio(collector, "call_tool/session", "call_tool/bare_post",
                             "Session::CallTool / bare net::Client POST", 1.3);
  return 0;
}
