// The channel named "desktop": the bridge between the kernel and agents on one side and the
// window's web front end on the other.
//
// Inbound it puts the user messages the host builds (Enqueue) on the kernel's inbound queue.
// Outbound every answer, stream fragment, echo, mode change and agent event becomes one
// front-end event "orvello:event" whose value is an AgentEvent. Permission requests and
// questions are round trips: Confirm and AskQuestion emit a request and wait for the answer
// that the host delivers with RespondPermission / RespondQuestion (or for their context's end).
//
// Request ids are event ids ("desktop-<unix ns>-<n>") followed by 32 random hexadecimal
// digits, so a page cannot guess the id of a request it was not shown.
//
// Error texts: "desktop channel not started", "permission request %q not pending",
// "permission reply channel full", "question request %q not pending",
// "question reply channel full".
//
// Thread safety: thread-safe. Locks (emitter, permissions, questions) are never nested and
// never held while emitting or waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/event/event.h"
#include "base/chan.h"
#include "base/duration.h"
#include "channel/channel.h"

namespace orvello::channel::desktop {

inline constexpr std::string_view kName = "desktop";
inline constexpr std::string_view kEventName = "orvello:event";

// Hands one named event to the page: the value is a JSON text. Fire and forget: never blocks
// for long, reports nothing, may be called from any thread.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(std::string_view name, std::string json) = 0;
};

struct DesktopOptions {
  // A streamed render_ui call re-sends its whole argument text; at most once per this period
  // (and once more with the final text when the stream ends).
  Duration render_ui_interval = std::chrono::milliseconds(50);
};

class DesktopChannel final : public StreamingChannel,
                             public Confirmer,
                             public Questioner,
                             public EventSink,
                             public SurfaceCapability {
 public:
  explicit DesktopChannel(DesktopOptions options = {});
  ~DesktopChannel() override;

  std::string Name() const override { return std::string(kName); }
  Capabilities SurfaceCapabilities() const override { return {.render_ui = true}; }

  // Installs or replaces the emitter; until then events are dropped.
  void SetEmitter(std::shared_ptr<Emitter> emitter);

  // Keeps the inbound queue for Enqueue and waits until ctx ends; answers its error.
  Status Start(const ContextPtr& ctx, std::shared_ptr<types::MessageQueue> inbound) override;
  Status Stop(const ContextPtr& ctx) override { return Ok(); }
  // Start has been called: Enqueue has a queue to put messages on.
  bool Started() const;
  // Puts a user message on the kernel's inbound queue, waiting for room until ctx ends.
  Status Enqueue(const ContextPtr& ctx, types::MessagePtr msg);

  Status Send(const ContextPtr& ctx, const types::Message& msg) override;
  Status StreamSend(const ContextPtr& ctx, const types::Message& msg,
                    types::Stream& stream) override;
  Status AgentEvent(const ContextPtr& ctx, const agent::event::AgentEvent& event) override;
  // "mode.changed"; empty ids are left out of the payload.
  Status EmitModeChanged(const ContextPtr& ctx, const std::string& session_id,
                         const std::string& turn_id, const std::string& mode);

  Result<bool> Confirm(const ContextPtr& ctx, const ConfirmRequest& req) override;
  void ApproveForSession(const std::string& session_id, const std::string& tool_name);
  void ClearAutoApprove(const std::string& session_id);
  // Scope "session" remembers an approval for the rest of the session when the class allows.
  Status RespondPermission(const std::string& request_id, bool approved, std::string_view scope);

  Result<AskQuestionResponse> AskQuestion(const ContextPtr& ctx,
                                          const AskQuestionRequest& req) override;
  Status RespondQuestion(const std::string& request_id, const AskQuestionResponse& response);

 private:
  struct PermissionMeta {
    std::string session_id;
    std::string tool_name;
    std::string permission_class;
  };
  struct PendingPermission {
    std::shared_ptr<OneShot<bool>> reply;
    PermissionMeta meta;
  };

  std::string NewID();
  Result<std::string> NewRequestID();
  void Emit(const agent::event::AgentEvent& event);
  template <class T>
  Status WriteEvent(std::string type, std::string id, std::string parent_id, const T& payload);
  Status WriteAssistantDone(const types::Message* msg, const std::string& turn_id,
                            const std::optional<types::Usage>& usage);

  const DesktopOptions options_;

  mutable std::shared_mutex emitter_mu_;
  std::shared_ptr<Emitter> emitter_;  // guarded by emitter_mu_

  mutable std::mutex inbox_mu_;
  std::shared_ptr<types::MessageQueue> inbox_;  // guarded by inbox_mu_

  std::mutex permission_mu_;
  std::map<std::string, PendingPermission> permissions_;             // guarded by permission_mu_
  std::map<std::string, std::set<std::string>> auto_approve_;        // guarded by permission_mu_

  std::mutex question_mu_;
  std::map<std::string, std::shared_ptr<OneShot<AskQuestionResponse>>> questions_;  // guarded by question_mu_

  std::atomic<uint64_t> next_id_{0};
};

// True for every permission class but "destructive", "shell_write", "write_workspace" and
// "shared_state": only those may be approved for the rest of a session.
bool SessionApprovalAllowed(std::string_view permission_class);

}  // namespace orvello::channel::desktop
