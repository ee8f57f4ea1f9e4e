// Start-up of the desktop host with 1,000 stored sessions (tapes of three messages each), from
// the first phase to "ready", and one equipping of a session agent with the full tool set.
// Anchors measured in the same run: building the stack alone (what start-up costs before any
// session gets its agent), starting 1,000 idle threads (the kernel runs each session agent on
// a thread of its own), and the built-in tool registry alone.
//
// Run it on one core to compare with the goals (start-up under 1 s, equipping under 1 ms):
//   taskset -c 0 build/release/bench/desktop_startup_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/environment.h"
#include "desktop/app.h"
#include "desktop/stack.h"
#include "session/registry.h"
#include "tape/jsonl/store.h"
#include "tape/tape.h"
#include "testing/fake_window.h"
#include "testing/temp_dir.h"
#include "tools/builtin/tool_set.h"

namespace orvello::desktop {
namespace {

constexpr int kSessions = 1000;

// A user's folders with the stored sessions, made once for the whole run.
struct Home {
  testing::TempDir dir{"orvello-startup-bench"};

  Home() {
    for (const char* d : {"home/.config/orvello", "cwd", "ws", "tapes", "skills"}) {
      std::filesystem::create_directories(dir.Path(d));
    }
    std::ofstream(dir.Path("home/.config/orvello/config.yaml"))
        << "model:\n  provider: openai\n  model: bench-model\n  api_key: sk-bench\n"
        << "  api_base: http://127.0.0.1:9/v1\n"
        << "trust:\n  allow_local_endpoints: true\n"
        << "tape:\n  dir: " << dir.Path("tapes") << "\n"
        << "skills:\n  enabled: true\n  global_dir: " << dir.Path("skills") << "\n"
        << "verify:\n  enabled: true\n"
        << "tools:\n  workspace_root: " << dir.Path("ws") << "\n";
    auto store = tape::jsonl::NewStore(dir.Path("tapes"));
    for (int s = 0; s < kSessions; ++s) {
      const std::string id = "desktop-" + std::to_string(s);
      for (int i = 0; i < 3; ++i) {
        types::Message m{.session_id = id,
                         .channel = "desktop",
                         .chat_id = "chat-" + id,
                         .role = i % 2 ? "assistant" : "user",
                         .content = "message " + std::to_string(i)};
        auto entry = tape::NewMessageEntry(m);
        if (!entry || !store->Append(Background(), id, *entry)) std::abort();
      }
    }
    // One rebuild lists them all (start-up then finds a full registry).
    auto registry = session::Registry::New(dir.Path("tapes"));
    if (!registry || !(*registry)->Rebuild(*store, dir.Path("ws"))) std::abort();
    if ((*registry)->List().size() != kSessions) std::abort();
  }

  StackOptions Options() const {
    StackOptions o;
    o.env = config::FixedEnvironment(dir.Path("home"), dir.Path("cwd"),
                                     {{"XDG_CONFIG_HOME", dir.Path("home/.config")}});
    return o;
  }
};

const Home& TheHome() {
  static const Home home;
  return home;
}

void BM_StartupToReady(benchmark::State& state) {
  const Home& home = TheHome();
  for (auto _ : state) {
    AppOptions o;
    o.stack = home.Options();
    o.stop_background_shell = [](const ContextPtr&) {};
    App app(o);
    testing::FakeWindow window;
    app.Startup(window);
    state.PauseTiming();
    if (!app.StartupStatus().ready) state.SkipWithError("start-up did not reach ready");
    app.Shutdown(window);
    window.End();
    (void)app.Finish(std::chrono::seconds(5));
    state.ResumeTiming();
  }
  state.counters["sessions"] = kSessions;
}
BENCHMARK(BM_StartupToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BuildStackAnchor(benchmark::State& state) {
  const Home& home = TheHome();
  for (auto _ : state) {
    auto stack = runtimeStack::buildStack(home.Options());
    if (!stack) state.SkipWithError(stack.error().Message().c_str());
    benchmark::DoNotOptimize(stack);
  }
}
BENCHMARK(BM_BuildStackAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThousandThreadsAnchor(benchmark::State& state) {
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(Background());
    std::vector<std::thread> threads;
    threads.reserve(kSessions);
    for (int i = 0; i < kSessions; ++i) threads.emplace_back([c = ctx] { c->Wait(); });
    state.PauseTiming();
    cancel();
    for (auto& t : threads) t.join();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ThousandThreadsAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ConfigureAgent(benchmark::State& state) {
  const Home& home = TheHome();
  auto stack = runtimeStack::buildStack(home.Options());
  if (!stack) {
    state.SkipWithError(stack.error().Message().c_str());
    return;
  }
  const std::string ws = home.dir.Path("ws");
  auto agent = (*stack)->newAgent(ws);
  if (!agent) {
    state.SkipWithError(agent.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (!(*stack)->configureAgent(*agent, ws)) state.SkipWithError("configureAgent failed");
  }
  state.counters["tools"] = double((*agent)->Equipped()->tools.Names().size());
}
BENCHMARK(BM_ConfigureAgent)->Unit(benchmark::kMicrosecond);

void BM_BuiltinRegistryAnchor(benchmark::State& state) {
  const Home& home = TheHome();
  auto stack = runtimeStack::buildStack(home.Options());
  if (!stack) {
    state.SkipWithError(stack.error().Message().c_str());
    return;
  }
  config::ToolsConfig tools = (*stack)->cfg()->tools;
  tools.workspace_root = home.dir.Path("ws");
  for (auto _ : state) {
    auto reg = tools::builtin::NewRegistry(tools);
    benchmark::DoNotOptimize(reg);
  }
}
BENCHMARK(BM_BuiltinRegistryAnchor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvello::desktop

BENCHMARK_MAIN();
