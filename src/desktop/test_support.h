// Test fixtures of the desktop host: a user's folders under a temporary folder (home,
// configuration, tapes, workspace, skills) with a configuration file pointing at a fake model
// server, a window context that records events, and fake subsystems that note what happens.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "config/environment.h"
#include "desktop/app.h"
#include "desktop/stack.h"
#include "desktop/subsystems.h"
#include "session/registry.h"
#include "tape/jsonl/store.h"
#include "tape/tape.h"
#include "testing/fake_openai.h"
#include "testing/fake_window.h"
#include "testing/temp_dir.h"

namespace orvello::desktop::testsupport {

using testing::FakeWindow;

// What the fakes saw, in order ("outbox.start", "outbox.stop", "subagents.close", ...).
class Journal {
 public:
  // Called from any thread the fakes run on; the mutex keeps lines in arrival order.
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(what));
  }
  // Answers a copy taken under the lock, so a test can read it while fakes still write.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Mutable so the const Lines() can lock.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class FakeOutbox final : public DailyOutboxWorker {
 public:
  explicit FakeOutbox(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  void Start(const ContextPtr&) override { journal_->Note("outbox.start"); }
  // Always succeeds; only the journal line shows that the stack stopped the worker.
  Status Stop(const ContextPtr&) override {
    journal_->Note("outbox.stop");
    return Ok();
  }

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeMemory final : public runtime::LongMemoryService {
 public:
  // Always answers no context block and writes nothing, so memory is present but has no effect on
  // a turn.
  Result<std::optional<agent::ContextBlock>> AssembleContext(const ContextPtr&,
                                                             const agent::ContextRequest&) override {
    return std::optional<agent::ContextBlock>();
  }
  std::pair<std::vector<agent::WriteResult>, Status> ExtractAndWrite(
      const ContextPtr&, const agent::ExtractRequest&) override {
    return {{}, Ok()};
  }
  std::vector<tools::ToolPtr> MemoryTools() override { return {}; }
};

class FakeSubagents final : public runtime::SubagentManager {
 public:
  explicit FakeSubagents(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  tools::RunResult RunSubagentTool(const ContextPtr&, const std::string&,
                                   const std::shared_ptr<channel::EventSink>&,
                                   const types::MessagePtr&, std::string_view,
                                   const types::ToolCall&) override {
    // Answers a fixed empty JSON object as the tool's output.
    return {"{}", {}};
  }
  tools::ToolPtr Tool(std::string_view) override { return nullptr; }
  void UpdateConfigWithPrompt(const runtime::ManagerSettings&) override {}
  Status Close(const ContextPtr&) override {
    journal_->Note("subagents.close");
    return Ok();
  }

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeTeams final : public runtime::TeamManager {
 public:
  explicit FakeTeams(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  tools::RunResult RunTeamTool(const ContextPtr&, const std::string&,
                               const std::shared_ptr<channel::EventSink>&, const types::MessagePtr&,
                               std::string_view, const types::ToolCall&) override {
    return {"{}", {}};
  }
  tools::ToolPtr Tool(std::string_view) override { return nullptr; }
  std::vector<std::string> ToolNames() override { return {}; }
  void UpdateConfig(const runtime::ManagerSettings&) override {}
  // Notes "teams.close" so tests can check when, and in what order, managers are closed.
  Status Close(const ContextPtr&) override {
    journal_->Note("teams.close");
    return Ok();
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// A WeChat channel stand-in that notes when it is stopped and can say whether it runs.
class FakeWeChat final : public channel::Channel, public ChannelRunState {
 public:
  explicit FakeWeChat(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  std::string Name() const override { return "wechat"; }
  Status Send(const ContextPtr&, const types::Message&) override { return Ok(); }
  // Blocks like a poll loop until ctx ends, then fails with ctx's error, so the stack's start call
  // returns only at cancellation.
  Status Start(const ContextPtr& ctx, std::shared_ptr<types::MessageQueue>) override {
    ctx->Wait();
    return Fail(*ctx->Err());
  }
  Status Stop(const ContextPtr&) override {
    journal_->Note("wechat.stop");
    return Ok();
  }
  // Reads the atomic flag that a test can flip from its own thread.
  bool Running() const override { return running.load(); }
  // Public and true at first, so a test can make the channel look stopped and force a sync to
  // replace it.
  std::atomic<bool> running{true};

 private:
  std::shared_ptr<Journal> journal_;
};

// A provider catalogue whose active item names a provider no adapter serves.
inline constexpr char kMysteryProvider[] =
    "providers:\n  active_id: mystery\n  items:\n    - id: mystery\n      kind: mystery\n"
    "      enabled: true\n      models:\n        - id: test-model\n          enabled: true\n";

// The user's folders and configuration under one temporary folder.
struct Fixture {
  testing::TempDir dir{"orvello-desktop"};
  testing::FakeOpenAIServer model;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // Written into the YAML unquoted, so a test may set it to a YAML literal before calling
  // WriteConfig.
  std::string tape_dir = dir.Path("tapes");  // as WriteConfig writes it

  Fixture() {
    // Makes the folders that the configuration and the Env() paths point at, so a build finds them
    // present.
    for (const char* d : {"home", "home/.config/orvello", "cwd", "ws", "tapes", "skills"}) {
      std::filesystem::create_directories(dir.Path(d));
    }
  }

  std::string Home() const { return dir.Path("home"); }
  std::string Tapes() const { return dir.Path("tapes"); }
  std::string Workspace() const { return dir.Path("ws"); }

  // The user's configuration file: the base settings, then `extra` YAML appended.
  void WriteConfig(const std::string& extra = "") const {
    std::ofstream out(dir.Path("home/.config/orvello/config.yaml"));
    out << "model:\n"
        << "  provider: openai\n"
        << "  model: test-model\n"
        << "  api_key: sk-test\n"
        << "  api_base: " << model.BaseURL() << "\n"
        << "trust:\n"
        << "  allow_local_endpoints: true\n"
        << "tape:\n"
        << "  dir: " << tape_dir << "\n"
        << "skills:\n"
        << "  global_dir: " << dir.Path("skills") << "\n"
        << extra;
    // A tools section in extra replaces the default one, because a second tools key would clash
    // with it.
    if (extra.find("tools:") == std::string::npos) {
      out << "tools:\n  workspace_root: " << Workspace() << "\n";
    }
  }
  // Writes text exactly as given, with no base settings, for configurations that must fail to
  // parse.
  void WriteRawConfig(const std::string& text) const {
    std::ofstream(dir.Path("home/.config/orvello/config.yaml")) << text;
  }

  config::Environment Env() const {
    // XDG_CONFIG_HOME points at home/.config, so the configuration is read from the file
    // WriteConfig writes; the working folder is cwd.
    return config::FixedEnvironment(Home(), dir.Path("cwd"),
                                    {{"XDG_CONFIG_HOME", dir.Path("home/.config")}});
  }

  // Subsystems whose fakes note into the journal: memory with an outbox worker, managers.
  Subsystems FakeSubsystems() const {
    // Starts from the defaults, so WeChat and the team store still answer none.
    Subsystems s = DefaultSubsystems();
    // Each lambda holds its own copy of the journal pointer, so fakes keep it alive beyond the
    // Fixture.
    auto j = journal;
    s.new_long_memory = [](const config::Config&)
        -> Result<std::shared_ptr<runtime::LongMemoryService>> {
      return std::make_shared<FakeMemory>();
    };
    s.new_daily_outbox = [j](const std::shared_ptr<runtime::LongMemoryService>&)
        -> std::shared_ptr<DailyOutboxWorker> { return std::make_shared<FakeOutbox>(j); };
    s.new_subagent_manager = [j](const runtime::ManagerDeps&, const runtime::ManagerSettings&)
        -> Result<std::shared_ptr<runtime::SubagentManager>> {
      return std::make_shared<FakeSubagents>(j);
    };
    s.new_team_manager = [j](const runtime::ManagerDeps&, const runtime::ManagerSettings&)
        -> Result<std::shared_ptr<runtime::TeamManager>> {
      return std::make_shared<FakeTeams>(j);
    };
    return s;
  }

  // Default subsystems unless the caller passes others; the environment is always this fixture's.
  StackOptions Options(Subsystems subsystems = DefaultSubsystems()) const {
    StackOptions o;
    o.env = Env();
    o.subsystems = std::move(subsystems);
    return o;
  }

  // A tape of a few messages for the session in the tape folder.
  void WriteTape(const std::string& session_id, int messages = 3) const {
    auto store = tape::jsonl::NewStore(Tapes());
    for (int i = 0; i < messages; ++i) {
      // Roles alternate starting with user: i = 0 is user, 1 is assistant, 2 is user.
      types::Message m{.session_id = session_id,
                       .channel = "desktop",
                       .chat_id = "chat-" + session_id,
                       .role = i % 2 ? "assistant" : "user",
                       .content = "message " + std::to_string(i)};
      auto entry = tape::NewMessageEntry(m);
      // ASSERT in a void helper only returns from the helper; the calling test goes on after
      // marking the failure.
      ASSERT_TRUE(entry.has_value());
      ASSERT_TRUE(store->Append(Background(), session_id, *entry).has_value());
    }
  }

  // A session of the workspace listed in the registry, with a tape; answers its id.
  std::string StoreSession(const std::string& workspace) const {
    // Uses the registry in the tape folder, so a stack built later lists this session.
    auto registry = session::Registry::New(Tapes());
    EXPECT_TRUE(registry.has_value());
    // Created with an empty title; the session's tape is then written under the new id.
    auto s = (*registry)->Create(workspace, "");
    EXPECT_TRUE(s.has_value());
    WriteTape(s->id);
    return s->id;
  }
};

}  // namespace orvello::desktop::testsupport
