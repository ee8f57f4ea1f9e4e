// The settings, provider-check and hook-status methods of App.
#include <utility>

#include "base/text.h"
#include "config/load.h"
#include "config/providers.h"
#include "config/save.h"
#include "config/validate.h"
#include "desktop/app.h"
#include "desktop/hooks.h"
#include "desktop/providers.h"
#include "desktop/settings.h"
#include "providercheck/check.h"

namespace orvello::desktop {

namespace {

// Copies the trimmed text into an owned string, so the result stays valid after the argument's
// buffer is gone.
std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The window's context for a call, or a background one before start-up stored it.
ContextPtr callContext(const App::Host& h) {
  return h.window != nullptr ? h.window->Ctx() : Background();
}

// Null until start-up has built a stack, so every caller must cope with a missing running tree.
std::shared_ptr<const config::Config> runningConfig(const App::Host& h) {
  return h.stack ? h.stack->cfg() : nullptr;
}

}  // namespace

// Each lambda captures this, so the bindings stay usable only while this App lives; the page calls
// them by the quoted names.
void App::bindSettings(shell::Bindings& b) {
  bindMethod(b, "GetConfig", [this](const Host& h) { return GetConfig(h); });
  bindMethod(b, "SaveConfig",
             [this](const Host& h, views::ConfigView v) { return SaveConfig(h, v); });
  bindMethod(b, "ValidateProvider",
             [this](const Host& h, views::ModelView v) { return ValidateProvider(h, v); });
  bindMethod(b, "ValidateProviderModel",
             [this](const Host& h, views::ProviderView v, std::string model) {
               return ValidateProviderModel(h, v, model);
             });
  // A list of records goes to the page as its JSON text.
  bindMethod(b, "FetchProviderModels",
             [this](const Host& h, views::ProviderView v) -> Result<shell::RawJSON> {
               // Errors from the fetch and from the JSON writer both come back as failures, so the
               // page never receives a half-written array.
               Result<std::vector<views::ProviderModelView>> models = FetchProviderModels(h, v);
               if (!models) return Fail(models.error());
               json::Writer w;
               w.BeginArray();
               for (const views::ProviderModelView& m : *models) WriteJson(w, m);
               w.EndArray();
               Result<std::string> text = w.Finish();
               if (!text) return Fail(text.error());
               return shell::RawJSON{std::move(*text)};
             });
  bindMethod(b, "GetHookStatus", [this](const Host& h) { return GetHookStatus(h); });
}

// Only the running tree's trust switch counts, never the view's; without a stack or config this is
// false, so a local endpoint is refused before start-up.
bool App::providerAllowLocal(const Host& h) {
  std::shared_ptr<const config::Config> c = runningConfig(h);
  return c && c->trust.allow_local_endpoints;
}

// ---------------------------------------------------------------------------------------
// Settings view and save

Result<views::ConfigView> App::GetConfig(const Host& h) const {
  // The onboarding check returns its flag with a status, and a failed status ends the call before
  // any config is read.
  auto [needs_onboarding, st] = config::NeedsOnboarding(env());
  if (!st) return Fail(st.error());
  Result<std::string> path = config::PreferredGlobalConfigPath(env());
  if (!path) return Fail(path.error());
  std::shared_ptr<const config::Config> cfg;
  // The file on disk comes first, so the view shows what was last saved; when loading fails, its
  // error is dropped here and the running tree, possibly null, is used instead.
  if (Result<config::Config> loaded = config::Load(env())) {
    cfg = std::make_shared<const config::Config>(std::move(*loaded));
  } else {
    cfg = runningConfig(h);
  }
  views::ConfigView v = toConfigView(cfg.get(), *path, needs_onboarding);
  // Without any config the default MCP section is shown; live server rows exist only once a stack
  // is running.
  const config::MCPConfig mcp = cfg ? cfg->tools.mcp : config::Default().tools.mcp;
  std::vector<mcpclient::ServerStatus> rows;
  if (h.stack) rows = h.stack->fields().mcp.Statuses();
  v.tools.mcp = mcpViewFromConfig(mcp, rows);
  // Only the top-level model key is replaced here; an empty key stays empty, so the page can tell
  // "unset" from "set".
  if (!v.model.api_key.empty()) v.model.api_key = std::string(config::kMaskedAPIKey);
  return v;
}

Status App::SaveConfig(const Host& h, const views::ConfigView& view) {
  // Without a stack there is nothing to reload, so a save before start-up is refused with the
  // not-ready message.
  if (!h.stack) return Fail(std::string(kNotReady));
  std::lock_guard settings(settings_mu_);
  // Checked under settings_mu_, so a save that waited on the lock while shutdown began is refused
  // instead of reloading a closing stack.
  if (Closing()) return Fail(std::string(kNotReady));
  Result<std::string> path = config::PreferredGlobalConfigPath(env());
  if (!path) return Fail(path.error());
  std::shared_ptr<const config::Config> running = h.stack->cfg();
  // The copy keeps the running tree's provenance, so values that came from the project file
  // or the environment are written as the user's file had them, unless the view changed them.
  Result<config::Config> next = applyConfigView(running ? *running : config::Default(), view);
  // A view refused by validation returns here, before anything is written, so the file and the
  // running tree stay as they were.
  if (!next) return Fail(next.error());
  // A failed write returns before the reload, so the running tree keeps its old config object.
  if (Status st = config::Save(*path, &*next, env()); !st) return st;
  // The file is already written when the reload runs, so a reload error leaves the new file on
  // disk and is what the caller sees.
  return h.stack->reloadFromDisk();
}

// ---------------------------------------------------------------------------------------
// Provider checks

Status App::ValidateProvider(const Host& h, const views::ModelView& view) const {
  // This check does not require a stack: the key comes from the view, the running tree when
  // present, or the environment, and local endpoints are allowed only by a running tree.
  std::shared_ptr<const config::Config> running = runningConfig(h);
  config::ModelConfig m;
  m.provider = trimmed(view.provider);
  m.model = trimmed(view.model);
  m.api_base = trimmed(view.api_base);
  m.api_key = modelCheckAPIKey(running.get(), view);
  m.allow_local_endpoints = providerAllowLocal(h);
  return providercheck::ValidateProvider(callContext(h), m, {.env = env()});
}

Status App::ValidateProviderModel(const Host& h, const views::ProviderView& view,
                                  const std::string& model_id) const {
  // The checks run in a fixed order (model, base, stack, key), so a view missing several fields
  // reports the first one; a model of " " fails first.
  const std::string model = trimmed(model_id);
  if (model.empty()) return Fail("model is required before testing provider");
  const std::string base = trimmed(view.api_base);
  if (base.empty()) return Fail("API base URL is required before testing provider");
  if (!h.stack) return Fail(std::string(kNotReady));
  std::shared_ptr<const config::Config> running = runningConfig(h);
  // A view that only marks a key as set gets the stored key of the running tree here; an empty
  // result means none is known.
  std::string key = effectiveProviderAPIKey(running.get(), view);
  if (key.empty()) return Fail("API key is required before testing provider");
  Result<std::string> name = runtimeProviderNameFromView(view);
  if (!name) return Fail(name.error());
  config::ModelConfig m;
  m.provider = *name;
  m.model = model;
  m.api_key = std::move(key);
  m.api_base = base;
  m.allow_local_endpoints = providerAllowLocal(h);
  return providercheck::ValidateProvider(callContext(h), m, {.env = env()});
}

Result<std::vector<views::ProviderModelView>> App::FetchProviderModels(
    const Host& h, const views::ProviderView& view) const {
  const std::string base = trimmed(view.api_base);
  if (base.empty()) return Fail(std::string(kErrFetchBaseRequired));
  if (!h.stack) return Fail(std::string(kNotReady));
  std::shared_ptr<const config::Config> running = runningConfig(h);
  const std::string key = effectiveProviderAPIKey(running.get(), view);
  if (key.empty()) return Fail("API key is required before fetching models");
  // The timeout bounds both fetchers; cancel runs once they return, before any result is examined.
  auto [ctx, cancel] = WithTimeout(callContext(h), options_.model_fetch_timeout);
  const bool allow_local = providerAllowLocal(h);
  const std::string kind = trimmed(view.kind);
  Result<std::vector<std::string>> ids;
  // Kinds are compared exactly after trimming, so "Anthropic" falls through to the refusal; an
  // empty kind is treated as OpenAI-compatible.
  if (kind == "anthropic") {
    ids = fetchAnthropicModels(ctx, base, key, allow_local, env());
  } else if (kind.empty() || kind == "openai_compatible") {
    ids = fetchOpenAICompatibleModels(ctx, base, key, allow_local, env());
  } else {
    // The message quotes the kind as the view sent it, untrimmed.
    ids = Fail("model fetch is not available for provider kind " + text::Quote(view.kind));
  }
  cancel();
  if (!ids) return Fail(ids.error());
  return providerModelViews(*ids);
}

// ---------------------------------------------------------------------------------------
// Hook status

views::HookStatusView App::GetHookStatus(const Host& h) const {
  // Never fails: a readable file wins, then the running tree, then the built-in defaults, so a
  // broken file still yields a status.
  if (Result<config::Config> loaded = config::Load(env())) return hookStatusFromConfig(*loaded);
  if (std::shared_ptr<const config::Config> running = runningConfig(h)) {
    return hookStatusFromConfig(*running);
  }
  return hookStatusFromConfig(config::Default());
}

}  // namespace orvello::desktop
