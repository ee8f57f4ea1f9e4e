/*
 * Configure checks the required inputs, loads or reuses the skill registry, then builds the
 * provider, system prompt and tool registry, fetches the shared sub-agent and team managers and
 * wraps each in a runner bound to this builder's workspace. Verification, the offload store,
 * long-term memory and extra tools are added only when their inputs are set. Everything is staged
 * in a local Equipment, and the shared managers receive the new settings only after every step
 * that can fail has passed. The agent's Equip then swaps the whole equipment in one call, keeping
 * the user-persisted callback, hook bus and started sessions, and the configured hooks are
 * installed last.
 */
#include "runtime/builder.h"

#include <utility>

#include "agent/agent_tools.h"
#include "agent/hook_wiring.h"
#include "agent/prompts.h"
#include "agent/runners.h"
#include "agent/skills/catalog.h"
#include "agent/skills/skill_tools.h"
#include "config/config.h"
#include "memory/memory.h"
#include "tools/builtin/read_memory.h"
#include "tools/builtin/tool_set.h"
#include "verify/tools.h"

namespace orvello::runtime {

namespace {

// The verification runner while verification is off; see unconfiguredVerifyRunner.
class unconfiguredVerify final : public verify::VerifyToolRunner {
 public:
  // With no manager there is no revision to report, so the empty string is answered.
  std::string CurrentRevision(const ContextPtr&) override { return ""; }
  Result<std::vector<verify::CaseRecord>> ListCasesByTask(const ContextPtr&,
                                                          std::string_view) override {
    // Listing fails with the same message the tool calls give, so every verification path reports
    // the one cause.
    return Fail("verify manager is not configured");
  }
  tools::RunResult RunVerifyTool(const ContextPtr& ctx,
                                 const std::shared_ptr<channel::EventSink>& sink,
                                 const types::MessagePtr&, std::string_view task_id,
                                 const types::ToolCall& call) override {
    // The shared tool path is given no manager; the header and the test both expect the call to
    // fail with "verify manager is not configured".
    return verify::RunVerifyTool(nullptr, ctx, sink, task_id, call);
  }
  // A placeholder is still handed out for each name, so the verification tools can be registered
  // and offered to the model while verification is off.
  tools::ToolPtr Tool(std::string_view name) override { return verify::NewPlaceholder(name, {}); }
};

// The shared managers as one agent's runners: every call carries that agent's workspace, so a
// run it starts works there even after another agent updated the manager.
class agentSubagentRunner final : public agent::SubagentToolRunner {
 public:
  // Holds the shared manager and a private copy of the workspace taken at equipping time.
  agentSubagentRunner(std::shared_ptr<SubagentManager> manager, std::string workspace)
      : manager_(std::move(manager)), workspace_(std::move(workspace)) {}
  tools::RunResult RunSubagentTool(const ContextPtr& ctx,
                                   const std::shared_ptr<channel::EventSink>& sink,
                                   const types::MessagePtr& message, std::string_view turn_id,
                                   const types::ToolCall& call) override {
    // The workspace captured here is passed on each call rather than the one the manager was last
    // updated with, so agents of workspaces a and b sharing one manager still run in a and b
    // respectively.
    return manager_->RunSubagentTool(ctx, workspace_, sink, message, turn_id, call);
  }
  tools::ToolPtr Tool(std::string_view name) override { return manager_->Tool(name); }

 private:
  const std::shared_ptr<SubagentManager> manager_;
  const std::string workspace_;
};

// The team counterpart of agentSubagentRunner, binding one agent's workspace to every call on the
// shared team manager.
class agentTeamRunner final : public agent::TeamToolRunner {
 public:
  agentTeamRunner(std::shared_ptr<TeamManager> manager, std::string workspace)
      : manager_(std::move(manager)), workspace_(std::move(workspace)) {}
  tools::RunResult RunTeamTool(const ContextPtr& ctx,
                               const std::shared_ptr<channel::EventSink>& sink,
                               const types::MessagePtr& message, std::string_view turn_id,
                               const types::ToolCall& call) override {
    return manager_->RunTeamTool(ctx, workspace_, sink, message, turn_id, call);
  }
  tools::ToolPtr Tool(std::string_view name) override { return manager_->Tool(name); }
  // The names are forwarded too, so team tool registration can list exactly the tools the shared
  // manager offers.
  std::vector<std::string> ToolNames() override { return manager_->ToolNames(); }

 private:
  const std::shared_ptr<TeamManager> manager_;
  const std::string workspace_;
};

// The read_memory tool over the offload store.
tools::ToolPtr newReadMemoryTool(const std::shared_ptr<const memory::Store>& store) {
  // The result may be null; Configure registers it only when a tool comes back.
  return tools::builtin::NewReadMemoryTool(store);
}

}  // namespace

std::shared_ptr<verify::VerifyToolRunner> unconfiguredVerifyRunner() {
  // A function-local static is built once, even under concurrent first calls, so every agent with
  // verification off shares this one stateless runner.
  static const auto runner = std::make_shared<unconfiguredVerify>();
  return runner;
}

// The checks run in a fixed order and the first missing input decides the message; the agent and
// the workspace are not checked here, and an empty workspace passes.
Status Builder::validate() const {
  if (!config) return Fail("runtime: config is required");
  if (!store) return Fail("runtime: tape store is required");
  if (!new_provider) return Fail("runtime: NewProvider is required");
  return Ok();
}

Result<Bundle> Builder::Configure(const ContextPtr& ctx, const agent::AgentPtr& agent,
                                  const std::map<std::string, channel::ChannelPtr>& channels) const {
  // Builder input errors come before the agent check, so a builder lacking its config reports that
  // even when the agent is also null.
  if (Status st = validate(); !st) return Fail(st.error());
  if (!agent) return Fail("runtime: agent is required");
  const config::Config& cfg = *config;

  // A registry supplied by the caller is copied and used as it stands, even if loading from the
  // folders would fail; otherwise it is loaded from the workspace and the global folder with the
  // enable and disable lists.
  Result<agent::skills::SkillRegistry> skills =
      this->skills ? Result<agent::skills::SkillRegistry>(*this->skills)
                   : agent::skills::NewConfiguredSkillRegistry(workspace, cfg.skills.enabled,
                                                              cfg.skills.disabled,
                                                              cfg.skills.global_dir);
  // Only a skill loading failure gets the "runtime: load skills" prefix; every later error is
  // returned unwrapped.
  if (!skills) return Fail(Wrap(skills.error(), "runtime: load skills"));

  // Everything the agent gets is staged here and published at the end in one step.
  agent::Equipment eq;
  eq.workspace = workspace;
  // The provider factory is called once per Configure, even when a later step fails; that provider
  // is then simply dropped.
  eq.provider = new_provider();

  Result<std::string> prompt = agent::LoadSystemPrompt(config.get(), workspace);
  if (!prompt) return Fail(prompt.error());

  // A copy is edited so the built-in tools are rooted at this workspace without touching the
  // shared configuration.
  config::ToolsConfig tools_cfg = cfg.tools;
  tools_cfg.workspace_root = workspace;
  Result<tools::Registry> registry = tools::builtin::NewRegistry(tools_cfg);
  if (!registry) return Fail(registry.error());
  tools::Registry reg = *registry;

  // Registration order matters only for names: registering a name twice fails the whole equipping.
  if (Status st = agent::skills::RegisterSkillTools(reg, *skills); !st) return Fail(st.error());
  if (Status st = agent::RegisterAskQuestionTool(reg); !st) return Fail(st.error());
  if (Status st = agent::RegisterTodoWriteTool(reg); !st) return Fail(st.error());

  Bundle bundle{.agent = agent, .skills = *skills};
  const ManagerSettings settings{
      .config = config, .workspace = workspace, .base_prompt = *prompt, .channels = channels};
  const ManagerDeps deps{
      .kernel = kernel, .store = store, .team_store = team_store, .new_provider = new_provider};
  // Set by the managers' lookups when this call created the manager; a newly made manager already
  // has these settings, so only one that was found is updated later.
  bool made_subagents = false;
  bool made_teams = false;
  if (managers) {
    auto subagents = managers->subagentsFor(deps, settings, made_subagents);
    if (!subagents) return Fail(subagents.error());
    bundle.subagents = *subagents;
  }
  // No shared managers, or a factory that yields none, leaves the runner unset; the sub-agent
  // tools are still given the chance to register.
  if (bundle.subagents) {
    eq.subagents = std::make_shared<agentSubagentRunner>(bundle.subagents, workspace);
  }
  if (Status st = agent::RegisterSubagentTools(eq, reg); !st) return Fail(st.error());

  if (managers) {
    auto teams = managers->teamsFor(deps, settings, made_teams);
    if (!teams) return Fail(teams.error());
    bundle.teams = *teams;
  }
  if (bundle.teams) eq.teams = std::make_shared<agentTeamRunner>(bundle.teams, workspace);
  if (Status st = agent::RegisterTeamTools(eq, reg); !st) return Fail(st.error());

  // Without a factory no verification tools are registered at all; with one that answers no
  // manager, the stateless runner stands in so the tools still appear and fail when called.
  if (new_verify_manager) {
    Result<std::shared_ptr<verify::Manager>> v = new_verify_manager(workspace);
    if (!v) return Fail(v.error());
    bundle.verify = *v;
    // A real manager serves directly as the runner; only a null one is replaced.
    eq.verify = bundle.verify ? std::shared_ptr<verify::VerifyToolRunner>(bundle.verify)
                              : unconfiguredVerifyRunner();
    if (Status st = agent::RegisterVerifyTools(eq, reg); !st) return Fail(st.error());
  }

  // The read_memory tool exists only when an offload store is given.
  if (memory) {
    if (tools::ToolPtr read_memory = newReadMemoryTool(memory)) {
      if (Status st = reg.Register(std::move(read_memory)); !st) return Fail(st.error());
    }
  }
  if (long_memory) {
    // Each long-term memory tool is registered on its own; a name clash with an earlier tool fails
    // the equipping.
    for (tools::ToolPtr& t : long_memory->MemoryTools()) {
      if (Status st = reg.Register(std::move(t)); !st) return Fail(st.error());
    }
  }
  if (extra_tools) {
    // The hook gets the registry by value, yet the tests see its tools in the published set, so
    // what it registers reaches the same tools; it runs last, so its names clash with every
    // built-in one.
    if (Status st = extra_tools(ctx, reg); !st) return Fail(st.error());
  }

  // Nothing can fail from here on: the shared managers learn the new settings only now, so a
  // failed equipping leaves them as they were.
  if (bundle.subagents && !made_subagents) bundle.subagents->UpdateConfigWithPrompt(settings);
  if (bundle.teams && !made_teams) bundle.teams->UpdateConfig(settings);

  eq.tools = reg;
  eq.store = store;
  eq.memory = memory;
  eq.long_memory = long_memory;
  eq.cfg = config;
  eq.prompt = agent::skills::AppendSkillCatalog(*prompt, *skills);
  eq.channels = channels;
  // Only 0 means the default of 20; any other value, including a negative one, is kept as
  // configured.
  eq.max_steps = cfg.agent.max_steps == 0 ? kDefaultBuilderMaxSteps : cfg.agent.max_steps;
  eq.truncate_keep_recent = cfg.agent.truncate_keep_recent;
  // Equip receives the agent's current equipment; the tests rely on a failed Configure leaving
  // that equipment pointer unchanged.
  Status published = agent->Equip([&](agent::Equipment& e) -> Status {
    // The user-persisted callback, the hook bus and its started sessions stay; the hooks are
    // replaced right after.
    eq.on_user_persisted = std::move(e.on_user_persisted);
    eq.hooks = std::move(e.hooks);
    eq.started_sessions = std::move(e.started_sessions);
    // The staged equipment replaces the old one wholesale, so tools, provider and prompt from an
    // earlier equipping do not linger; eq must not be used after this move.
    e = std::move(eq);
    return Ok();
  });
  if (!published) return Fail(published.error());
  // Hooks go in only after publication, so each successful equipping gets a new hook bus while a
  // failed one leaves the old bus in place.
  agent::InstallConfiguredHooks(ctx, agent);
  return bundle;
}

}  // namespace orvello::runtime
