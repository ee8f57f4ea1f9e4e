/*
 * Stores handlers per point in lists guarded by one shared mutex, each with an id and a source.
 * Each run copies the observers and its point's list under the shared lock, then calls them with
 * no lock held: first the observers, with the event as a variant, then the handlers through
 * RunChain. RunChain passes a running copy of the event along the chain, and a per-point fold
 * merges each answer into one outcome. Registration answers an Unsubscribe that later finds its
 * entry again by id.
 */
#include "agent/hooks/hooks.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/text.h"

namespace orvello::agent::hooks {

// For example, type "pre_tool_use", source "guard" and error "boom" give: pre_tool_use hook
// "guard" failed: boom, with the source run through text::Quote. An empty source drops the quoted
// part.
std::string HookError::Text() const {
  if (source.empty()) return type + " hook failed: " + err.Message();
  return type + " hook " + text::Quote(source) + " failed: " + err.Message();
}

Type HookType(const Event& event) {
  return std::visit([](const auto& e) { return e.HookType(); }, event);
}

HandlerOption WithSource(std::string source) {
  // The source is moved into the closure and copied into the options on each apply, so the same
  // option can be applied more than once.
  return [source = std::move(source)](HandlerOptions& o) { o.source = source; };
}

// The passkey keeps construction to New, which owns the bus through a shared_ptr. Register relies
// on weak_from_this, which is empty for a bus not owned that way.
HooksPtr New() { return std::make_shared<Hooks>(Hooks::Passkey{}); }

template <class F>
Unsubscribe Hooks::Register(List<F> Hooks::*list, F fn, const std::vector<HandlerOption>& options) {
  // An empty callable is not stored and draws no id.
  if (!fn) return [] {};
  HandlerOptions opts;
  // Options apply in order, so a later WithSource overwrites an earlier one; null options are
  // skipped.
  for (const HandlerOption& apply : options) {
    if (apply) apply(opts);
  }
  uint64_t id = 0;
  {
    std::unique_lock lock(mu_);
    // All nine lists share this counter, and it only grows, so an id picks out one registration
    // for the life of the bus, starting at 1.
    id = ++next_id_;
    (this->*list).push_back({id, std::move(opts.source), std::make_shared<const F>(std::move(fn))});
  }
  // The closure holds the bus weakly and keeps the id, not an index. It does not keep the bus
  // alive, does nothing once the bus is gone, and still finds its entry after other removals have
  // shifted the list.
  return [weak = weak_from_this(), list, id] {
    if (auto bus = weak.lock()) bus->Remove(list, id);
  };
}

template <class F>
void Hooks::Remove(List<F> Hooks::*list, uint64_t id) {
  std::unique_lock lock(mu_);
  auto& entries = this->*list;
  auto it =
      std::find_if(entries.begin(), entries.end(), [id](const auto& r) { return r.id == id; });
  if (it != entries.end()) entries.erase(it);
}

template <class F>
std::pair<Hooks::List<Observer>, Hooks::List<F>> Hooks::Snapshot(List<F> Hooks::*list) const {
  // Observers and the point's list are copied under one lock, so a run sees both as of the same
  // moment; the copies share the callables through shared_ptr.
  std::shared_lock lock(mu_);
  return {observers_, this->*list};
}

Unsubscribe Hooks::OnSessionStart(SessionStartHandler handler,
                                  const std::vector<HandlerOption>& options) {
  return Register(&Hooks::session_start_, std::move(handler), options);
}
Unsubscribe Hooks::OnUserPromptSubmit(UserPromptSubmitHandler handler,
                                      const std::vector<HandlerOption>& options) {
  return Register(&Hooks::user_prompt_submit_, std::move(handler), options);
}
Unsubscribe Hooks::OnContext(ContextHandler handler, const std::vector<HandlerOption>& options) {
  return Register(&Hooks::context_, std::move(handler), options);
}
Unsubscribe Hooks::OnBeforeProviderRequest(BeforeProviderRequestHandler handler,
                                           const std::vector<HandlerOption>& options) {
  return Register(&Hooks::before_provider_request_, std::move(handler), options);
}
Unsubscribe Hooks::OnPreToolUse(PreToolUseHandler handler,
                                const std::vector<HandlerOption>& options) {
  return Register(&Hooks::pre_tool_use_, std::move(handler), options);
}
Unsubscribe Hooks::OnPostToolUse(PostToolUseHandler handler,
                                 const std::vector<HandlerOption>& options) {
  return Register(&Hooks::post_tool_use_, std::move(handler), options);
}
Unsubscribe Hooks::OnBeforeFinal(BeforeFinalHandler handler,
                                 const std::vector<HandlerOption>& options) {
  return Register(&Hooks::before_final_, std::move(handler), options);
}
Unsubscribe Hooks::OnTurnDone(TurnDoneHandler handler, const std::vector<HandlerOption>& options) {
  return Register(&Hooks::turn_done_, std::move(handler), options);
}
Unsubscribe Hooks::Subscribe(Observer observer, const std::vector<HandlerOption>& options) {
  return Register(&Hooks::observers_, std::move(observer), options);
}

bool Hooks::HasPostToolUseHandlers() const {
  std::shared_lock lock(mu_);
  return !post_tool_use_.empty();
}

std::vector<std::string> Hooks::HandlerSources(std::string_view point) const {
  std::vector<std::string> out;
  auto collect = [&](const auto& list) {
    for (const auto& r : list) out.push_back(r.source);
  };
  std::shared_lock lock(mu_);
  if (point == kSessionStart) collect(session_start_);
  if (point == kUserPromptSubmit) collect(user_prompt_submit_);
  if (point == kContext) collect(context_);
  if (point == kBeforeProviderRequest) collect(before_provider_request_);
  if (point == kPreToolUse) collect(pre_tool_use_);
  if (point == kPostToolUse) collect(post_tool_use_);
  if (point == kBeforeFinal) collect(before_final_);
  if (point == kTurnDone) collect(turn_done_);
  return out;
}

template <class E>
std::vector<HookError> Hooks::notifyObservers(const ContextPtr& ctx,
                                              const List<Observer>& observers, const E& event) {
  std::vector<HookError> errors;
  // With no observers, the event is never copied into a variant.
  if (observers.empty()) return errors;
  const Event any = event;
  for (const auto& o : observers) {
    if (Status st = (*o.fn)(ctx, any); !st) {
      // The error names the point from E::kType and the observer's source; the remaining observers
      // still run.
      errors.push_back({Type(E::kType), o.source, st.error()});
    }
  }
  return errors;
}

namespace {

// What a handler's answer does to the chain.
enum class Next { kGoOn, kStop };

// The chain of one run. `fold` merges a handler's outcome (its errors already taken) into the
// running outcome and event; `failed` applies the point's rule for a handler error, which is
// already gathered. Both answer whether the chain goes on.
template <class E, class O, class F, class Fold, class Failed>
O RunChain(const ContextPtr& ctx, const E& event, std::vector<HookError> errors, O out,
           const std::vector<F>& handlers, Fold fold, Failed failed) {
  // Handlers see the running event, which earlier folds may have rewritten; the caller's event
  // stays as passed.
  E running = event;
  for (const auto& h : handlers) {
    // Handler takes E by value, so each call gets its own copy and cannot change running directly.
    Result<O> got = (*h.fn)(ctx, running);
    if (!got) {
      // A failed handler's outcome is dropped whole; the point's failed rule then decides whether
      // the chain goes on.
      errors.push_back({Type(E::kType), h.source, got.error()});
      if (failed(out, errors.back()) == Next::kStop) break;
      continue;
    }
    // Errors a handler reports in its own outcome join the list in chain order and are cleared, so
    // the fold never carries them into out.
    std::move(got->errors.begin(), got->errors.end(), std::back_inserter(errors));
    got->errors.clear();
    if (fold(out, running, std::move(*got)) == Next::kStop) break;
  }
  // Set last, replacing anything out held: observers' errors first, then the handlers' in chain
  // order.
  out.errors = std::move(errors);
  return out;
}

template <class O>
Next Gather(O&, const HookError&) {
  return Next::kGoOn;
}

void Append(std::vector<std::string>& to, std::vector<std::string>& from) {
  std::move(from.begin(), from.end(), std::back_inserter(to));
}

}  // namespace

SessionStartOutcome Hooks::RunSessionStart(const ContextPtr& ctx,
                                           const SessionStartEvent& event) const {
  auto [observers, handlers] = Snapshot(&Hooks::session_start_);
  if (observers.empty() && handlers.empty()) return {};
  return RunChain(
      ctx, event, notifyObservers(ctx, observers, event), SessionStartOutcome{}, handlers,
      [](SessionStartOutcome&, SessionStartEvent&, SessionStartOutcome&&) { return Next::kGoOn; },
      Gather<SessionStartOutcome>);
}

UserPromptSubmitOutcome Hooks::RunUserPromptSubmit(const ContextPtr& ctx,
                                                   const UserPromptSubmitEvent& event) const {
  auto [observers, handlers] = Snapshot(&Hooks::user_prompt_submit_);
  // The outcome starts with the event's content, so a chain whose handlers change nothing still
  // answers that content.
  UserPromptSubmitOutcome neutral{.content = event.content};
  if (observers.empty() && handlers.empty()) return neutral;
  // Example: handler A rewrites the content to "x" and adds context "c1"; B sees "x" and denies
  // with "no". The outcome has content "x", has_updated_content true, contexts ["c1"], deny with
  // reason "no", and a third handler never runs.
  return RunChain(
      ctx, event, notifyObservers(ctx, observers, event), std::move(neutral), handlers,
      [](UserPromptSubmitOutcome& out, UserPromptSubmitEvent& running,
         UserPromptSubmitOutcome&& got) {
        if (got.has_updated_content) {
          running.content = got.content;
          out.content = std::move(got.content);
          out.has_updated_content = true;
        }
        // Contexts are taken from a denying handler too, before the chain stops.
        Append(out.additional_contexts, got.additional_contexts);
        if (!got.deny) return Next::kGoOn;
        out.deny = true;
        out.deny_reason = std::move(got.deny_reason);
        return Next::kStop;
      },
      Gather<UserPromptSubmitOutcome>);
}

ContextOutcome Hooks::RunContext(const ContextPtr& ctx, const ContextEvent& event) const {
  auto [observers, handlers] = Snapshot(&Hooks::context_);
  ContextOutcome neutral{.messages = event.messages};
  if (observers.empty() && handlers.empty()) return neutral;
  return RunChain(
      ctx, event, notifyObservers(ctx, observers, event), std::move(neutral), handlers,
      [](ContextOutcome& out, ContextEvent& running, ContextOutcome&& got) {
        // Any present list replaces the messages, even an empty one, and the next handler gets it
        // as its messages.
        if (got.messages) {
          running.messages = *got.messages;
          out.messages = std::move(got.messages);
        }
        return Next::kGoOn;
      },
      Gather<ContextOutcome>);
}

BeforeProviderRequestOutcome Hooks::RunBeforeProviderRequest(
    const ContextPtr& ctx, const BeforeProviderRequestEvent& event) const {
  auto [observers, handlers] = Snapshot(&Hooks::before_provider_request_);
  BeforeProviderRequestOutcome neutral{.request = event.request};
  if (observers.empty() && handlers.empty()) return neutral;
  return RunChain(
      ctx, event, notifyObservers(ctx, observers, event), std::move(neutral), handlers,
      [](BeforeProviderRequestOutcome& out, BeforeProviderRequestEvent& running,
         BeforeProviderRequestOutcome&& got) {
        // A null request means no change, so the running event and the outcome keep the last
        // non-null one.
        if (got.request) {
          running.request = got.request;
          out.request = std::move(got.request);
        }
        return Next::kGoOn;
      },
      Gather<BeforeProviderRequestOutcome>);
}

PreToolUseOutcome Hooks::RunPreToolUse(const ContextPtr& ctx, const PreToolUseEvent& event) const {
  auto [observers, handlers] = Snapshot(&Hooks::pre_tool_use_);
  if (observers.empty() && handlers.empty()) return {};
  return RunChain(
      ctx, event, notifyObservers(ctx, observers, event), PreToolUseOutcome{}, handlers,
      [](PreToolUseOutcome& out, PreToolUseEvent& running, PreToolUseOutcome&& got) {
        // The new args go into both args and tool_call.args, so later handlers see one consistent
        // call.
        if (got.has_updated_args) {
          running.args = got.updated_args;
          running.tool_call.args = got.updated_args;
          out.updated_args = std::move(got.updated_args);
          out.has_updated_args = true;
        }
        // Once any handler asks for confirmation, later ones cannot clear it.
        out.require_confirmation = out.require_confirmation || got.require_confirmation;
        Append(out.additional_contexts, got.additional_contexts);
        // When two handlers give the same key, the later value wins.
        for (auto& [key, value] : got.annotations) out.annotations[key] = std::move(value);
        if (!got.block) return Next::kGoOn;
        out.block = true;
        out.block_reason = std::move(got.block_reason);
        return Next::kStop;
      },
      // The point fails closed: a failing handler blocks the call.
      [](PreToolUseOutcome& out, const HookError& err) {
        // Example: handler "guard" fails with "boom". The outcome blocks with reason pre_tool_use
        // hook "guard" failed: boom, no later handler runs, and fields folded from earlier
        // handlers stay.
        out.block = true;
        out.block_reason = err.Text();
        return Next::kStop;
      });
}

PostToolUseOutcome Hooks::RunPostToolUse(const ContextPtr& ctx,
                                         const PostToolUseEvent& event) const {
  auto [observers, handlers] = Snapshot(&Hooks::post_tool_use_);
  PostToolUseOutcome neutral{.result = event.result};
  if (observers.empty() && handlers.empty()) return neutral;
  return RunChain(
      ctx, event, notifyObservers(ctx, observers, event), std::move(neutral), handlers,
      [](PostToolUseOutcome& out, PostToolUseEvent& running, PostToolUseOutcome&& got) {
        if (got.result) {
          running.result = got.result;
          out.result = std::move(got.result);
        }
        Append(out.additional_contexts, got.additional_contexts);
        // Once any handler sets terminate, it stays set, but the chain still runs to the end.
        out.terminate = out.terminate || got.terminate;
        return Next::kGoOn;
      },
      Gather<PostToolUseOutcome>);
}

BeforeFinalOutcome Hooks::RunBeforeFinal(const ContextPtr& ctx,
                                         const BeforeFinalEvent& event) const {
  auto [observers, handlers] = Snapshot(&Hooks::before_final_);
  if (observers.empty() && handlers.empty()) return {};
  return RunChain(
      ctx, event, notifyObservers(ctx, observers, event), BeforeFinalOutcome{}, handlers,
      [](BeforeFinalOutcome& out, BeforeFinalEvent&, BeforeFinalOutcome&& got) {
        // Only a block matters here; its reason comes from the first blocking handler, and the
        // rest do not run.
        if (!got.block) return Next::kGoOn;
        out.block = true;
        out.block_reason = std::move(got.block_reason);
        return Next::kStop;
      },
      Gather<BeforeFinalOutcome>);
}

TurnDoneOutcome Hooks::RunTurnDone(const ContextPtr& ctx, const TurnDoneEvent& event) const {
  auto [observers, handlers] = Snapshot(&Hooks::turn_done_);
  if (observers.empty() && handlers.empty()) return {};
  return RunChain(
      ctx, event, notifyObservers(ctx, observers, event), TurnDoneOutcome{}, handlers,
      [](TurnDoneOutcome&, TurnDoneEvent&, TurnDoneOutcome&&) { return Next::kGoOn; },
      Gather<TurnDoneOutcome>);
}

}  // namespace orvello::agent::hooks
