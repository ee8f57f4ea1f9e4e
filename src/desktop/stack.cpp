/*
 * Builds and keeps the desktop runtime stack. buildStack loads the configuration, opens the tape,
 * memory and session stores, makes the channels and kernel, publishes all fields in one
 * replaceFields call, and only then makes the WeChat agent, because making agents reads those
 * fields back. Later operations take a copy through fields(), work without the stack lock, and
 * write changes back through replaceFields. The builder callbacks set in configureAgent call back
 * into the stack while an agent is equipped. The provider is cached per model settings under
 * provider_mu_, and making an MCP manager is serialised by mcp_mu_.
 */
#include "desktop/stack.h"

#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "base/path.h"
#include "config/load.h"
#include "config/normalize.h"
#include "memory/memory.h"
#include "mcpclient/secret_store.h"
#include "providerfactory/factory.h"
#include "runtime/builder.h"
#include "tape/jsonl/store.h"
#include "verify/runner.h"
#include "verify/store.h"
#include "version/version.h"

namespace orvello::desktop {

namespace {

// A model whose settings were refused: every call answers why.
class refusedProvider final : public provider::Provider {
 public:
  // Keeps the refusal so that both Complete and Stream answer it on every call.
  explicit refusedProvider(Error err) : err_(std::move(err)) {}
  provider::Completion Complete(const ContextPtr&, const provider::Request&) override {
    return provider::Completion::Failed(err_);
  }
  Result<provider::StreamPtr> Stream(const ContextPtr&, const provider::Request&) override {
    return Fail(err_);
  }

 private:
  const Error err_;
};

}  // namespace

// All four must hold: wechat.enabled and auto_start true but no "wechat" entry in channels gives
// false.
bool wechatAutoStartEnabled(const config::Config& cfg) {
  if (!cfg.wechat.enabled || !cfg.wechat.auto_start) return false;
  auto it = cfg.channels.find("wechat");
  return it != cfg.channels.end() && it->second.enabled;
}

Result<config::Config> loadRuntimeConfig(const config::Environment& env) {
  Result<config::Config> loaded = config::Load(env);
  if (!loaded) return loaded;
  // The views tool is on unless a configuration file says otherwise.
  if (!loaded->tools.render_ui.set) loaded->tools.render_ui.enabled = true;
  return loaded;
}

Result<std::string> resolveWorkspace(std::string_view root, const config::Environment& env) {
  if (!root.empty()) return config::ExpandPath(root, env);
  return env.CurrentDir();
}

Result<std::shared_ptr<runtime::LongMemoryService>> newLongMemoryService(
    const config::Config* cfg, const Subsystems& subsystems) {
  // Any of the three cases answers an empty service, not an error.
  if (cfg == nullptr || !cfg->memory.enabled || !subsystems.new_long_memory) {
    return std::shared_ptr<runtime::LongMemoryService>();
  }
  return subsystems.new_long_memory(*cfg);
}

// The manager factories run once here; every agent equipped later shares managers_.
runtimeStack::runtimeStack(Passkey, StackOptions options)
    : options_(std::move(options)),
      managers_(std::make_shared<runtime::SharedManagers>(
          options_.subsystems.new_subagent_manager, options_.subsystems.new_team_manager)) {}

Result<std::shared_ptr<runtimeStack>> runtimeStack::buildStack(StackOptions options) {
  // The constructor is public for make_shared, but only members can name the private Passkey.
  auto stack = std::make_shared<runtimeStack>(Passkey{}, std::move(options));
  const config::Environment& env = stack->options_.env;
  const Subsystems& subsystems = stack->options_.subsystems;
  Fields f;

  Result<config::Config> loaded = loadRuntimeConfig(env);
  if (!loaded) return Fail(Wrap(loaded.error(), "load config"));
  f.cfg = std::make_shared<const config::Config>(std::move(*loaded));
  const config::Config& cfg = *f.cfg;

  Result<std::string> tape_dir = config::ExpandPath(cfg.tape.dir, env);
  if (!tape_dir) return Fail(tape_dir.error());
  f.store = tape::jsonl::NewStore(*tape_dir);
  // Offload memory sits under <tape dir>/memory.
  f.memory = memory::NewStore(path::Clean(path::Join(*tape_dir, "memory")));

  Result<std::shared_ptr<runtime::LongMemoryService>> long_memory =
      newLongMemoryService(&cfg, subsystems);
  if (!long_memory) return Fail(long_memory.error());
  f.long_memory = *long_memory;

  Result<std::string> workspace = resolveWorkspace(cfg.tools.workspace_root, env);
  if (!workspace) return Fail(workspace.error());
  f.workspace = *workspace;

  Result<agent::skills::SkillRegistry> skills = agent::skills::NewConfiguredSkillRegistry(
      f.workspace, cfg.skills.enabled, cfg.skills.disabled, cfg.skills.global_dir);
  if (!skills) return Fail(Wrap(skills.error(), "load skills"));
  f.skills = *skills;

  Result<std::shared_ptr<session::Registry>> registry = session::Registry::New(*tape_dir);
  if (!registry) return Fail(Wrap(registry.error(), "session registry"));
  f.registry = *registry;
  // The registry is rebuilt from the tape store only when it lists no session; a non-empty one is
  // kept as is.
  if (f.registry->List().empty()) {
    if (Status st = f.registry->Rebuild(*f.store, f.workspace); !st) {
      return Fail(Wrap(st.error(), "rebuild session registry"));
    }
  }

  f.desktop = std::make_shared<channel::desktop::DesktopChannel>();
  std::map<std::string, channel::ChannelPtr> channels = {{f.desktop->Name(), f.desktop}};
  if (wechatAutoStartEnabled(cfg)) {
    Result<channel::ChannelPtr> wechat =
        stack->newWeChatChannel(f.cfg, f.store, f.skills, f.workspace);
    if (!wechat) return Fail(wechat.error());
    f.wechat = *wechat;
    // Success can still bring no channel when the build has no factory; it is then neither added
    // nor given an agent.
    if (f.wechat) channels[f.wechat->Name()] = f.wechat;
  }

  f.kernel = std::make_shared<kernel::Kernel>(std::move(channels));
  if (f.long_memory && subsystems.new_daily_outbox) {
    f.daily_outbox = subsystems.new_daily_outbox(f.long_memory);
  }
  if (subsystems.new_team_store) {
    f.team_store = subsystems.new_team_store(path::Join(*tape_dir, "teams"));
  }
  const bool with_wechat = f.wechat != nullptr;
  // Publishing before newAgent is needed: newAgent reads kernel() for the outbox and
  // configureAgent reads fields(), both of which would be empty otherwise.
  stack->replaceFields([&](Fields& dst) { dst = std::move(f); });

  if (with_wechat) {
    Result<agent::AgentPtr> wechat_agent =
        stack->newAgent(stack->fields().workspace, kWeChatAgentName);
    if (!wechat_agent) return Fail(wechat_agent.error());
    // The WeChat agent is registered under the name "default", which syncWeChatChannel checks.
    stack->kernel()->AddAgent("default", *wechat_agent);
  }
  return stack;
}

runtimeStack::Fields runtimeStack::fields() const {
  std::shared_lock lock(mu_);
  // Returned by value, so callers keep the objects they copied even after a later replace.
  return f_;
}

// mu_ is not recursive, so `edit` must not call any stack getter.
void runtimeStack::replaceFields(const std::function<void(Fields&)>& edit) {
  std::unique_lock lock(mu_);
  edit(f_);
}

std::shared_ptr<const config::Config> runtimeStack::cfg() const {
  std::shared_lock lock(mu_);
  return f_.cfg;
}

std::shared_ptr<kernel::Kernel> runtimeStack::kernel() const {
  std::shared_lock lock(mu_);
  return f_.kernel;
}

std::shared_ptr<channel::desktop::DesktopChannel> runtimeStack::desktop() const {
  std::shared_lock lock(mu_);
  return f_.desktop;
}

std::shared_ptr<session::Registry> runtimeStack::registry() const {
  std::shared_lock lock(mu_);
  return f_.registry;
}

std::shared_ptr<DailyOutboxWorker> runtimeStack::dailyOutbox() const {
  std::shared_lock lock(mu_);
  return f_.daily_outbox;
}

std::shared_ptr<runtime::SubagentManager> runtimeStack::subagents() const {
  return managers_->Subagents();
}

std::shared_ptr<runtime::TeamManager> runtimeStack::teams() const { return managers_->Teams(); }

Result<agent::AgentPtr> runtimeStack::newAgent(const std::string& workspace,
                                               std::string_view name, SharedSkills* shared) {
  // Without a kernel the agent gets no outbound queue.
  std::shared_ptr<kernel::Kernel> k = kernel();
  agent::AgentPtr a = agent::Agent::New(std::string(name), k ? k->Outbox() : nullptr);
  if (Status st = configureAgent(a, workspace, shared); !st) return Fail(st.error());
  return a;
}

Status runtimeStack::configureAgent(const agent::AgentPtr& a, const std::string& workspace,
                                    SharedSkills* shared) {
  if (!a) return Fail("agent is nil");
  Fields f = fields();
  std::optional<agent::skills::SkillRegistry> skills;
  if (shared != nullptr && f.cfg) {
    // The cache is tied to the config pointer: after a reload swaps cfg, every workspace's skills
    // are loaded again even if the settings are equal.
    if (shared->cfg != f.cfg) *shared = SharedSkills{.cfg = f.cfg};
    auto it = shared->by_workspace.find(workspace);
    if (it == shared->by_workspace.end()) {
      const config::SkillsConfig& sc = f.cfg->skills;
      // A failure is left to the builder, which loads again and answers it.
      if (auto loaded = agent::skills::NewConfiguredSkillRegistry(workspace, sc.enabled,
                                                                 sc.disabled, sc.global_dir)) {
        it = shared->by_workspace.emplace(workspace, std::move(*loaded)).first;
      }
    }
    // When loading failed, skills stays empty and the builder loads it itself.
    if (it != shared->by_workspace.end()) skills = it->second;
  }
  runtime::Builder b;
  b.config = f.cfg;
  b.workspace = workspace;
  b.store = f.store;
  b.kernel = f.kernel;
  b.team_store = f.team_store;
  // These callbacks capture this without keeping the stack alive, so the stack must outlive their
  // use.
  b.new_provider = [this] { return newProvider(); };
  b.long_memory = f.long_memory;
  b.memory = f.memory;
  b.managers = managers_;
  b.new_verify_manager = [this](const std::string& ws) { return newVerifyManager(ws); };
  b.extra_tools = [this](const ContextPtr&, tools::Registry reg) { return registerMCPTools(reg); };
  b.skills = std::move(skills);
  Result<runtime::Bundle> bundle = b.Configure(Background(), a, agentChannels());
  if (!bundle) return Fail(bundle.error());
  // The stack's skills become those of the agent equipped last.
  replaceFields([&](Fields& dst) { dst.skills = bundle->skills; });
  return Ok();
}

provider::ProviderPtr runtimeStack::newProvider() {
  std::shared_ptr<const config::Config> c = cfg();
  // The model settings are copied before provider_mu_ is taken, so the stack lock is never held
  // with it.
  const config::ModelConfig model = c ? c->model : config::ModelConfig{};
  std::lock_guard lock(provider_mu_);
  // A refused provider is cached too, so unchanged refused settings are not tried again on every
  // call.
  if (provider_ && provider_model_ == model) return provider_;
  Result<provider::ProviderPtr> made =
      providerfactory::New(kAppID, version::Get(), kDistribution, model, options_.env);
  provider_ = made ? *made : std::make_shared<refusedProvider>(made.error());
  provider_model_ = model;
  return provider_;
}

Result<std::shared_ptr<verify::Manager>> runtimeStack::newVerifyManager(
    const std::string& workspace) {
  std::shared_ptr<const config::Config> c = cfg();
  // A missing configuration or verification off answers no manager and no error.
  if (!c || !c->verify.enabled) return std::shared_ptr<verify::Manager>();
  Result<std::string> tape_dir = config::ExpandPath(c->tape.dir, options_.env);
  if (!tape_dir) return Fail(tape_dir.error());
  std::string dir = path::Join(*tape_dir, "verify");
  // With store_dir empty the store is <tape dir>/verify; a set store_dir is expanded and replaces
  // it.
  if (!c->verify.store_dir.empty()) {
    Result<std::string> store_dir = config::ExpandPath(c->verify.store_dir, options_.env);
    if (!store_dir) return Fail(store_dir.error());
    dir = *store_dir;
  }
  auto store = verify::NewJSONStore(dir);
  Duration timeout = c->verify.timeout;
  // A timeout of 0 or less falls back to options_.verify_timeout.
  if (timeout <= Duration::zero()) timeout = options_.verify_timeout;
  auto runner = verify::NewShellRunner(workspace, timeout, store);
  return verify::NewManager(store, runner, workspace, c->verify.max_attempts);
}

Status runtimeStack::registerMCPTools(tools::Registry reg) {
  mcpclient::Manager m;
  {
    std::shared_lock lock(mu_);
    m = f_.mcp;
  }
  // First check without mcp_mu_; the second one under it stops two equippings from both making a
  // manager.
  if (m.IsNull()) {
    {
      // Made once: an equipping that finds none makes it without connecting, unless another
      // one (or a refresh) made it meanwhile.
      std::lock_guard making(mcp_mu_);
      {
        std::shared_lock lock(mu_);
        m = f_.mcp;
      }
      if (m.IsNull()) {
        Result<std::shared_ptr<mcpclient::SecretStore>> secrets =
            mcpclient::NewSecretStore("", options_.env);
        if (!secrets) return Fail(secrets.error());
        std::shared_ptr<const config::Config> c = cfg();
        m = mcpclient::NewManager(c ? c->tools.mcp : config::MCPConfig{}, *secrets);
        replaceFields([&](Fields& dst) { dst.mcp = m; });
      }
    }
  }
  // Tools are registered with no stack lock and no mcp_mu_ held.
  return m.RegisterTools(reg);
}

Status runtimeStack::refreshMCPManagerWithConnect(bool connect) {
  // mcp_mu_ stays held through ConnectAll, so an equipping that finds no manager waits until this
  // one is published.
  std::lock_guard making(mcp_mu_);
  Result<std::shared_ptr<mcpclient::SecretStore>> secrets =
      mcpclient::NewSecretStore("", options_.env);
  if (!secrets) return Fail(secrets.error());
  Fields f = fields();
  const config::MCPConfig mcp_cfg = f.cfg ? f.cfg->tools.mcp : config::MCPConfig{};
  // Without connect, an existing manager is updated in place and not closed.
  if (!f.mcp.IsNull() && !connect) {
    f.mcp.UpdateConfig(mcp_cfg);
    return Ok();
  }
  if (!f.mcp.IsNull()) f.mcp.Close();
  mcpclient::Manager m = mcpclient::NewManager(mcp_cfg, *secrets);
  if (connect) {
    auto [ctx, cancel] = WithTimeout(Background(), options_.mcp_connect_timeout);
    m.ConnectAll(ctx);
    // The timeout context is cancelled once ConnectAll returns.
    cancel();
  }
  // Readers keep seeing the old manager until the new one is connected and published here.
  replaceFields([&](Fields& dst) { dst.mcp = m; });
  return Ok();
}

CancelTurnFunc runtimeStack::cancelTurn() {
  // The callback holds only a weak pointer, so the channel does not keep the stack alive; once the
  // stack is gone it answers false.
  std::weak_ptr<runtimeStack> weak = weak_from_this();
  return [weak](const std::string& session_id) {
    std::shared_ptr<runtimeStack> self = weak.lock();
    if (!self) return false;
    std::shared_ptr<kernel::Kernel> k = self->kernel();
    return k ? k->CancelSessionTurn(session_id) : false;
  };
}

Result<channel::ChannelPtr> runtimeStack::newWeChatChannel(
    std::shared_ptr<const config::Config> c, std::shared_ptr<tape::TapeStore> store,
    agent::skills::SkillRegistry skills, const std::string& workspace) {
  std::string ws = workspace;
  // wechat.default_workspace, when set, replaces the given workspace after expansion.
  if (!c->wechat.default_workspace.empty()) {
    Result<std::string> expanded = config::ExpandPath(c->wechat.default_workspace, options_.env);
    if (!expanded) return Fail(expanded.error());
    ws = *expanded;
  }
  channel::ChannelPtr ch;
  if (options_.subsystems.new_wechat_channel) {
    Result<channel::ChannelPtr> made = options_.subsystems.new_wechat_channel(
        {.config = std::move(c),
         .workspace = ws,
         .store = std::move(store),
         .skills = std::move(skills),
         .cancel = cancelTurn()});
    if (!made) return Fail(made.error());
    ch = *made;
  }
  if (!ch) log::Warn("wechat is switched on but this build has no wechat channel");
  return ch;
}

Status runtimeStack::syncWeChatChannel() {
  Fields f = fields();
  // Nothing to do before buildStack has published a configuration and kernel.
  if (!f.cfg || !f.kernel) return Ok();
  if (!wechatAutoStartEnabled(*f.cfg)) {
    if (f.wechat) {
      f.kernel->RemoveChannel(f.wechat->Name());
      replaceFields([&](Fields& dst) { dst.wechat = nullptr; });
    }
    return Ok();
  }
  if (f.wechat) {
    // Only a channel that reports its run state is replaced when stopped; a running one is kept.
    if (auto* state = dynamic_cast<ChannelRunState*>(f.wechat.get())) {
      if (state->Running()) return Ok();
      f.kernel->RemoveChannel(f.wechat->Name());
      replaceFields([&](Fields& dst) { dst.wechat = nullptr; });
      // Clearing the copy sends control to making a new channel below.
      f.wechat = nullptr;
    }
  }
  if (f.wechat) return Ok();  // a channel that cannot tell is left alone
  Result<channel::ChannelPtr> ch = newWeChatChannel(f.cfg, f.store, f.skills, f.workspace);
  if (!ch) return Fail(ch.error());
  // A build without a WeChat channel leaves things as they are and succeeds.
  if (!*ch) return Ok();
  replaceFields([&](Fields& dst) { dst.wechat = *ch; });
  f.kernel->AddChannel(*ch);
  // An existing "default" agent is kept, so a restart does not make a second one.
  if (!f.kernel->HasAgent("default")) {
    Result<agent::AgentPtr> a = newAgent(f.workspace, kWeChatAgentName);
    if (!a) return Fail(a.error());
    f.kernel->AddAgent("default", *a);
  }
  return Ok();
}

Status runtimeStack::restartWeChatChannel() {
  Fields f = fields();
  if (f.wechat && f.kernel) {
    f.kernel->RemoveChannel(f.wechat->Name());
    replaceFields([&](Fields& dst) { dst.wechat = nullptr; });
  }
  // With the field cleared, syncWeChatChannel makes a new channel when the settings enable one.
  return syncWeChatChannel();
}

std::map<std::string, channel::ChannelPtr> runtimeStack::agentChannels() const {
  std::shared_lock lock(mu_);
  std::map<std::string, channel::ChannelPtr> out;
  // The desktop key comes from channel::desktop::kName, the WeChat key is the literal "wechat".
  if (f_.desktop) out[std::string(channel::desktop::kName)] = f_.desktop;
  if (f_.wechat) out["wechat"] = f_.wechat;
  return out;
}

}  // namespace orvello::desktop
