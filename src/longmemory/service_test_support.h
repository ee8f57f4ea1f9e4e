// Fakes for the memory service's tests: an embedder that can fail or answer wrongly, a vector
// index and a graph index that answer scripted hits and record what they were asked, and a
// service fixture over a temporary memory folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "longmemory/service.h"
#include "longmemory/test_support.h"

namespace orvello::longmemory::testsupport {

// Embeds like HashEmbedder unless told to fail or to answer one vector too few.
class ScriptedEmbedder final : public Embedder {
 public:
  enum class Mode { kWorks, kFails, kShort };

  void SetMode(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
  }
  // The texts of every call, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Dimensions() const override { return inner_.Dimensions(); }
  std::string Model() const override { return inner_.Model(); }
  Result<std::vector<Vector>> Embed(const ContextPtr& ctx,
                                    const std::vector<std::string>& texts) override {
    Mode mode;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(texts);
      mode = mode_;
    }
    if (mode == Mode::kFails) return Fail("embedding service unavailable");
    Result<std::vector<Vector>> out = inner_.Embed(ctx, texts);
    if (out && mode == Mode::kShort && !out->empty()) out->pop_back();
    return out;
  }

 private:
  HashEmbedder inner_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::kWorks;                     // guarded by mu_
  std::vector<std::vector<std::string>> calls_;  // guarded by mu_
};

// Answers scripted hits and treats nothing as stale; records the k of each query and the
// changes asked for.
class ScriptedVectorIndex final : public VectorIndex {
 public:
  std::vector<VectorHit> hits;
  bool fail_query = false;
  std::vector<int> query_ks;
  std::vector<std::vector<std::string>> deleted;
  std::vector<std::vector<std::string>> upserted;

  Status Delete(const ContextPtr&, const std::vector<std::string>& ids) override {
    if (!ids.empty()) deleted.push_back(ids);
    return Ok();
  }
  Result<std::vector<VectorHit>> Query(const ContextPtr&, std::string_view, const Vector&,
                                       int k) override {
    query_ks.push_back(k);
    if (fail_query) return Fail("vector index is damaged");
    return hits;
  }
  Result<std::vector<Entry>> Stale(const ContextPtr&, const std::vector<Entry>&, std::string_view,
                                   int) override {
    return std::vector<Entry>{};
  }
  Result<std::vector<uint32_t>> StalePositions(const ContextPtr&, const std::vector<Entry>&,
                                               const std::vector<std::string>&, uint64_t,
                                               std::span<const uint32_t>, std::string_view,
                                               int) override {
    return std::vector<uint32_t>{};
  }
  Status Upsert(const ContextPtr&, const std::vector<VectorRecord>& records) override {
    std::vector<std::string> ids;
    for (const VectorRecord& r : records) ids.push_back(r.entry_id);
    upserted.push_back(ids);
    return Ok();
  }
};

// Answers scripted hits; records what it was rebuilt from.
class ScriptedGraphIndex final : public GraphIndex {
 public:
  std::vector<GraphHit> hits;
  std::vector<std::vector<std::string>> rebuilt;  // entry ids of each rebuild

  Result<std::vector<GraphHit>> Query(const ContextPtr&, std::string_view, std::string_view,
                                      GraphQueryOptions) override {
    return hits;
  }
  Status Rebuild(const ContextPtr&, const std::vector<Entry>& entries) override {
    std::vector<std::string> ids;
    for (const Entry& e : entries) ids.push_back(e.id);
    rebuilt.push_back(ids);
    return Ok();
  }
};

// A memory folder with a store at a fixed time; Make builds a service over it.
class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() : store_(NewStore(dir_.path(), "default", &clock_)) {}
  void SetUp() override { ASSERT_TRUE(store_->Init(ctx_)); }

  // Memory and both automatic switches on, everything else as given.
  static Config Enabled(Config c = {}) {
    c.enabled = true;
    c.auto_recall = true;
    c.auto_write = true;
    return c;
  }
  std::shared_ptr<Service> Make(Config c, ServiceOptions options = {}) {
    if (options.clock == nullptr) options.clock = &clock_;
    return NewService(store_, std::move(c), std::move(options));
  }
  Entry MustWrite(WriteRequest r) {
    Result<WriteResult> got = store_->Write(ctx_, r);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? got->entry : Entry{};
  }
  std::vector<Entry> Daily() {
    DailyLoad l = store_->LoadDaily(ctx_);
    EXPECT_FALSE(l.error.has_value());
    return l.entries;
  }

  TempDir dir_;
  FakeClock clock_{Date(2024, 5, 1, 8)};
  std::shared_ptr<Store> store_;
  ContextPtr ctx_ = Background();
};

}  // namespace orvello::longmemory::testsupport
