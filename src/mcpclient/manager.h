// The MCP client manager: one status row per server configured under tools.mcp.servers, a
// connection per server made only when asked, the tools each server listed at connection,
// and their registration into an agent's tool registry as remote tools.
//
// A default-made Manager is "no manager" (the host holds none yet): UpdateConfig, ConnectAll
// and Close do nothing, DisconnectServer and RegisterTools answer no error, Statuses answers
// nothing and ConnectServer answers "mcp manager is not configured". Copies share one manager.
//
// Thread safety: thread-safe. One lock guards the settings, the connected servers and the
// rows; it is never held while connecting, listing tools or closing a session, so a slow
// server blocks neither Statuses nor RegisterTools.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "mcpclient/code_receiver.h"
#include "mcpclient/secret_store.h"
#include "tools/registry.h"

namespace orvello::mcpclient {

inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusAuthRequired = "auth_required";

// One row per configured server.
struct ServerStatus {
  std::string id;
  std::string display_name;
  bool enabled = false;
  bool builtin = false;
  std::string transport;
  std::string url;
  std::string status;  // one of the kStatus texts
  int tool_count = 0;
  config::MCPPermissions permissions;
  std::string last_error;

  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

struct ManagerOptions {
  // Per HTTP exchange with a server, a streamed reply included.
  Duration exchange_timeout = std::chrono::seconds(60);
  // Opens the authorisation page of a server that asks for authorisation.
  BrowserOpener open_browser = openBrowser;
};

class Manager {
 public:
  Manager() = default;

  bool IsNull() const { return state_ == nullptr; }

  // Replaces the settings and the rows; a connected server stays connected only while it is
  // still configured and enabled (MCP too) and its settings are unchanged in every field.
  // The other sessions are closed after the lock is released.
  void UpdateConfig(config::MCPConfig cfg);
  // ConnectServer for every enabled server in byte order of id, one after the other; errors
  // show in the rows only. Nothing when MCP is disabled.
  void ConnectAll(const ContextPtr& ctx);
  // Connects (or reconnects) one server and lists its tools (first page only). Errors:
  //   mcp server "x" not found                  (no row changes)
  //   unsupported mcp transport "sse"           (row "error")
  //   mcp server "x" url is required            (row "error")
  //   mcp server "x" url is not trusted: <why>  (row "error")
  //   the session's error                       (row "auth_required" or "error")
  // A disabled server, or MCP disabled, is no error: its row becomes "disabled".
  Status ConnectServer(const ContextPtr& ctx, std::string_view id);
  // Drops the server's session and answers the error of closing it.
  Status DisconnectServer(std::string_view id);
  // Closes every session, ignoring errors; rows stay as they are.
  void Close();
  // Registers the tools of every connected server as remote tools named
  // mcp_<server>_<tool>; answers the first registration error (earlier tools stay).
  Status RegisterTools(tools::Registry registry);
  // Every row, in byte order of id.
  std::vector<ServerStatus> Statuses() const;

  struct State;

 private:
  friend Manager NewManager(config::MCPConfig cfg, std::shared_ptr<SecretStore> secrets,
                            ManagerOptions options);
  explicit Manager(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A manager with the settings row of every configured server; connects nothing. Every
// connection gets a stored-token OAuth handler over `secrets` (shared, not owned); without a
// store, requests go out without authorisation and a refusal fails the connection.
Manager NewManager(config::MCPConfig cfg, std::shared_ptr<SecretStore> secrets = nullptr,
                   ManagerOptions options = {});

// The row of a server as its settings alone give it ("disconnected" or "disabled").
ServerStatus statusFromConfig(std::string_view id, const config::MCPServerConfig& server,
                              bool mcp_enabled);

// Whether a failed connection counts as needing authorisation: the error is an auth error
// (a 401 or 403, or a failed authorisation), or its text holds "authoriz" in any case.
bool NeedsAuthorization(const Error& err);

}  // namespace orvello::mcpclient
