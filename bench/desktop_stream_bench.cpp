// A 128 KiB render_ui view streamed through the desktop channel in small fragments, as a model
// sends it, to an emitter that only counts: the channel must not re-encode the whole text per
// fragment.
#include <benchmark/benchmark.h>

#include <atomic>

#include "channel/desktop/desktop.h"

namespace {

using orvello::channel::desktop::DesktopChannel;

// Adds up the size of every JSON payload the channel emits. The total is never reset, so it grows
// over all iterations; the counter at the end divides it by the iteration count.
class CountingEmitter final : public orvello::channel::desktop::Emitter {
 public:
  void Emit(std::string_view, std::string json) override { bytes += json.size(); }
  std::atomic<size_t> bytes{0};
};

// Replays the prepared chunks in order and returns kEndOfStream once they run out. It holds only a
// reference, so the vector must outlive the stream.
class FragmentStream final : public orvello::types::Stream {
 public:
  explicit FragmentStream(const std::vector<orvello::types::Chunk>& chunks) : chunks_(chunks) {}
  orvello::Status Close() override { return orvello::Ok(); }
  orvello::Result<orvello::types::Chunk> Recv() override {
    if (next_ >= chunks_.size()) return orvello::Fail(orvello::kEndOfStream);
    return chunks_[next_++];
  }

 private:
  const std::vector<orvello::types::Chunk>& chunks_;
  size_t next_ = 0;
};

void BM_RenderUIStream(benchmark::State& state) {
  std::vector<orvello::types::Chunk> chunks;
  // The first chunk opens tool call 0 with its id, its name and empty arguments. Every later chunk
  // carries only argument text for the same index.
  chunks.push_back({.tool_call_delta = orvello::types::ToolCallDelta{0, "call_1", "render_ui", ""}});
  size_t total = 0;
  // Stops once the pieces add up to at least 128 KiB. For i = 0 the piece is {"label":"row
  // 0","value":0}, which is 28 bytes.
  for (int i = 0; total < 128 * 1024; i++) {
    std::string piece = "{\"label\":\"row " + std::to_string(i) + "\",\"value\":" + std::to_string(i * 7) + "},";
    total += piece.size();
    chunks.push_back({.tool_call_delta = orvello::types::ToolCallDelta{0, "", "", std::move(piece)}});
  }
  auto emitter = std::make_shared<CountingEmitter>();
  DesktopChannel ch;
  ch.SetEmitter(emitter);
  orvello::types::Message msg{.turn_id = "t", .session_id = "s", .role = "assistant"};
  for (auto _ : state) {
    // A fresh stream each iteration, because the stream keeps its read position.
    FragmentStream s(chunks);
    if (!ch.StreamSend(orvello::Background(), msg, s)) state.SkipWithError("stream failed");
  }
  state.counters["fragments"] = static_cast<double>(chunks.size());
  state.counters["emitted_bytes/run"] = static_cast<double>(emitter->bytes) / state.iterations();
}
BENCHMARK(BM_RenderUIStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
