/*
 * Checks that the runtime forwards the requests and answers of a real service, and that errors and
 * partial writes come through once the DAILY backend is replaced by a failing one. It also checks
 * that a null service stays silent. Both tests go through the agent interface only.
 */
#include "longmemory/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "longmemory/test_support.h"

namespace orvello::longmemory::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A DAILY backend whose recall records the exclusion list it was given and then fails, and whose
// writes always fail, so errors from both runtime calls can be observed.
class FailingWrites final : public DailyBackend {
 public:
  Result<std::optional<ContextBlock>> RecallDaily(const ContextPtr&,
                                                  const ContextRequest& r) override {
    // Stored before failing so the test can see which ids the service asked the backend to
    // exclude.
    seen_exclusions = r.exclude_ids;
    return Fail("recall failed");
  }
  Result<std::vector<WriteResult>> WriteDaily(const ContextPtr&,
                                              const DailyWriteRequest&) override {
    return Fail("outbox is full");
  }
  std::vector<std::string> seen_exclusions;
};

TEST(LongMemoryRuntimeTest, PassesTheServiceThrough) {
  testsupport::TempDir dir;
  FakeClock clock(Date(2024, 5, 1, 8));
  auto store = NewStore(dir.path(), "default", &clock);
  ASSERT_TRUE(store->Init(Background()));
  // The entry is written before the service exists, so the first recall has something to find.
  const Entry tea = store->Write(Background(), {.kind = "daily", .text = "likes tea"})->entry;
  Config cfg;
  // Recall and writing are both switched on; the test needs all three flags.
  cfg.enabled = cfg.auto_recall = cfg.auto_write = true;
  auto svc = NewService(store, cfg, {.clock = &clock});
  auto rt = NewLongMemoryRuntime(svc);

  auto block = rt->AssembleContext(
      Background(), {.current_user_content = "tea", .session_id = "s1", .first_turn = true});
  ASSERT_TRUE(block);
  ASSERT_TRUE(block->has_value());
  EXPECT_THAT((*block)->refs, ElementsAre(tea.id));
  // bytes is the size of the content in bytes.
  EXPECT_EQ((*block)->bytes, static_cast<int64_t>((*block)->content.size()));
  // The entry appears as a bullet carrying its id in brackets.
  EXPECT_NE((*block)->content.find("- [" + tea.id + "] likes tea"), std::string::npos);

  // One preference sentence yields one SOUL entry, recognised by its "soul_" prefix.
  auto [written, status] = rt->ExtractAndWrite(
      Background(), {.user_content = "I prefer short answers", .turn_id = "t1"});
  ASSERT_TRUE(status);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].entry.id.starts_with("soul_"));
  EXPECT_FALSE(written[0].duplicate);

  // Errors come through; entries written before the error too.
  auto failing = std::make_shared<FailingWrites>();
  // From here on, recall and DAILY writes go to the failing backend; the expectations below show
  // that SOUL writes still succeed.
  svc->SetDailyBackend(failing);
  block = rt->AssembleContext(
      Background(), {.current_user_content = "tea", .session_id = "s1", .exclude_ids = {" x "}});
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().Message(), "recall failed");
  // The passed " x " arrives trimmed, followed by the id of tea, which the earlier recall in
  // session s1 returned.
  EXPECT_THAT(failing->seen_exclusions, ElementsAre("x", tea.id));
  auto [partial, failed] =
      rt->ExtractAndWrite(Background(), {.user_content = "我喜欢简洁，这个还没解决"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "outbox is full");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_TRUE(partial[0].entry.id.starts_with("soul_"));
}

TEST(LongMemoryRuntimeTest, QuietWithoutAService) {
  // A runtime over no service: the block is empty, writes give nothing, and both statuses are ok.
  auto rt = NewLongMemoryRuntime(nullptr);
  auto block =
      rt->AssembleContext(Background(), {.current_user_content = "tea", .first_turn = true});
  ASSERT_TRUE(block);
  EXPECT_FALSE(block->has_value());
  auto [written, status] = rt->ExtractAndWrite(Background(), {.user_content = "I prefer tea"});
  EXPECT_TRUE(status);
  EXPECT_THAT(written, IsEmpty());
}

}  // namespace
}  // namespace orvello::longmemory::runtime
