/*
 * Keeps per-server status rows and live sessions in one shared State. Methods take the mutex only
 * to read or swap its maps, and they connect, list and close outside it; sessions taken out of the
 * map are closed afterwards. Each session is stored with the settings it was made from, so
 * UpdateConfig can keep it only while those settings are unchanged. RegisterTools builds remote
 * tools from the list taken at connection.
 */
#include "mcpclient/manager.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "mcpclient/naming.h"
#include "mcpclient/remote_tool.h"
#include "mcpclient/session.h"
#include "mcpclient/stored_handler.h"
#include "netpolicy/policy.h"
#include "version/version.h"

namespace orvello::mcpclient {

namespace {

// A connected server: its settings at connection time, which UpdateConfig compares field by field,
// its shared session and the tools ListTools gave.
struct ServerClient {
  config::MCPServerConfig cfg;  // as connected
  std::shared_ptr<Session> session;
  std::vector<ToolInfo> tools;
};

bool statusForEnabled(bool mcp_enabled, const config::MCPServerConfig& server) {
  return mcp_enabled && server.enabled;
}

// A failed close is only logged at debug level, so the remaining sessions still get closed.
void CloseAll(const std::vector<std::shared_ptr<Session>>& sessions) {
  for (const auto& s : sessions) {
    if (Status st = s->Close(); !st) {
      log::Debug("mcp: closing a session failed", {{"error", st.error()}});
    }
  }
}

}  // namespace

// Every copy of a Manager holds this through a shared_ptr, so copies see the same settings,
// sessions and rows. secrets and options are fixed at construction and read without the lock.
struct Manager::State {
  State(std::shared_ptr<SecretStore> s, ManagerOptions o)
      : secrets(std::move(s)), options(std::move(o)) {}
  const std::shared_ptr<SecretStore> secrets;
  const ManagerOptions options;
  mutable std::mutex mu;
  config::MCPConfig cfg;                        // guarded by mu
  std::map<std::string, ServerClient> servers;  // guarded by mu
  std::map<std::string, ServerStatus> status;   // guarded by mu

  // Rebuilds the row from the settings using MCP's current enabled flag, read under the lock, then
  // sets the status text and the error; tool_count stays 0.
  void SetFailure(const std::string& id, const config::MCPServerConfig& server,
                  std::string_view status_text, const Error& err) {
    std::lock_guard lock(mu);
    ServerStatus row = statusFromConfig(id, server, cfg.enabled);
    row.status = status_text;
    row.last_error = err.Message();
    status[id] = std::move(row);
  }
};

ServerStatus statusFromConfig(std::string_view id, const config::MCPServerConfig& server,
                              bool mcp_enabled) {
  return ServerStatus{
      .id = std::string(id),
      .display_name = server.display_name,
      .enabled = server.enabled,
      .builtin = server.builtin,
      .transport = server.transport,
      .url = server.url,
      .status = std::string(statusForEnabled(mcp_enabled, server) ? kStatusDisconnected
                                                                  : kStatusDisabled),
      .tool_count = 0,
      .permissions = server.permissions,
  };
}

bool NeedsAuthorization(const Error& err) {
  // Besides typed auth errors, any message holding "authoriz" matches once lowercased;
  // "Authorization failed", for example, counts.
  return IsAuthError(err) || text::ToLower(err.Message()).find("authoriz") != std::string::npos;
}

Manager NewManager(config::MCPConfig cfg, std::shared_ptr<SecretStore> secrets,
                   ManagerOptions options) {
  auto state = std::make_shared<Manager::State>(std::move(secrets), std::move(options));
  for (const auto& [id, server] : cfg.servers) {
    state->status[id] = statusFromConfig(id, server, cfg.enabled);
  }
  state->cfg = std::move(cfg);
  return Manager(std::move(state));
}

void Manager::UpdateConfig(config::MCPConfig cfg) {
  if (!state_) return;
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard lock(state_->mu);
    // Rows come from the new settings alone, so a server that is no longer configured loses its
    // row; rows of surviving sessions are corrected below.
    std::map<std::string, ServerStatus> rows;
    for (const auto& [id, server] : cfg.servers)
      rows[id] = statusFromConfig(id, server, cfg.enabled);
    for (auto it = state_->servers.begin(); it != state_->servers.end();) {
      auto configured = cfg.servers.find(it->first);
      // For example, the same settings with only display_name changed compare unequal, so that
      // session is moved to dropped and erased, and its row stays disconnected.
      bool stays = configured != cfg.servers.end() && cfg.enabled && configured->second.enabled &&
                   configured->second == it->second.cfg;
      if (stays) {
        ServerStatus& row = rows[it->first];
        row.status = kStatusConnected;
        row.tool_count = static_cast<int>(it->second.tools.size());
        row.last_error.clear();
        ++it;
      } else {
        dropped.push_back(std::move(it->second.session));
        it = state_->servers.erase(it);
      }
    }
    state_->cfg = std::move(cfg);
    state_->status = std::move(rows);
  }
  CloseAll(dropped);
}

void Manager::ConnectAll(const ContextPtr& ctx) {
  if (!state_) return;
  // Ids are copied under the lock and connected after it is released; the map's order gives byte
  // order of id.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cfg.enabled) return;
    for (const auto& [id, server] : state_->cfg.servers) {
      if (server.enabled) ids.push_back(id);
    }
  }
  for (const std::string& id : ids) {
    (void)ConnectServer(ctx, id);  // the row tells the outcome
  }
}

Status Manager::ConnectServer(const ContextPtr& ctx, std::string_view id_view) {
  if (!state_) return Fail("mcp manager is not configured");
  std::string id(id_view);
  config::MCPServerConfig server;
  bool mcp_enabled = false;
  bool allow_local = false;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->cfg.servers.find(id);
    if (it == state_->cfg.servers.end())
      return Fail("mcp server " + text::Quote(id) + " not found");
    // The settings are copied so the checks and the connection below run without the lock; a
    // disabled server just gets its settings row back.
    server = it->second;
    mcp_enabled = state_->cfg.enabled;
    allow_local = state_->cfg.allow_local_endpoints;
    if (!statusForEnabled(mcp_enabled, server)) {
      state_->status[id] = statusFromConfig(id, server, mcp_enabled);
      return Ok();
    }
  }

  if (text::TrimSpace(server.transport) != "streamable_http") {
    Error err("unsupported mcp transport " + text::Quote(server.transport));
    state_->SetFailure(id, server, kStatusError, err);
    return Fail(err);
  }
  std::string_view raw_url = text::TrimSpace(server.url);
  if (raw_url.empty()) {
    Error err("mcp server " + text::Quote(id) + " url is required");
    state_->SetFailure(id, server, kStatusError, err);
    return Fail(err);
  }
  Result<net::URL> url = netpolicy::ValidateHTTPURL(server.url, allow_local);
  if (!url) {
    Error err = Wrap(url.error(), "mcp server " + text::Quote(id) + " url is not trusted");
    state_->SetFailure(id, server, kStatusError, err);
    return Fail(err);
  }

  net::ClientOptions client_options;
  client_options.dialer = netpolicy::SafeDialContext([allow_local] { return allow_local; });
  client_options.timeout = state_->options.exchange_timeout;
  SessionOptions session_options{
      .endpoint = std::move(*url),
      .http = std::make_shared<net::Client>(std::move(client_options)),
      .client = {"orvello", "Orvello", version::Get()},
      .exchange_timeout = state_->options.exchange_timeout,
  };
  if (state_->secrets) {
    // A session gets an OAuth handler only when a secret store exists. The handler opens the
    // browser with the manager's opener and uses the exchange timeout for its requests.
    session_options.auth = std::make_shared<storedOAuthHandler>(StoredOAuthOptions{
        .server_id = id,
        .display_name = server.display_name,
        .store = state_->secrets,
        .allow_local_endpoints = allow_local,
        .open_browser = state_->options.open_browser,
        .request_timeout = state_->options.exchange_timeout,
    });
  }
  Result<std::shared_ptr<Session>> session = Session::Connect(ctx, std::move(session_options));
  if (!session) {
    // The row becomes auth_required when NeedsAuthorization matches the session's error, and error
    // otherwise.
    state_->SetFailure(id, server,
                       NeedsAuthorization(session.error()) ? kStatusAuthRequired : kStatusError,
                       session.error());
    return Fail(session.error());
  }

  Result<ListToolsResult> listed = (*session)->ListTools(ctx);
  if (!listed) {
    (void)(*session)->Close();  // the listing's error is what counts
    state_->SetFailure(id, server, kStatusError, listed.error());
    return Fail(listed.error());
  }
  // A non-empty cursor means more pages exist. They are not fetched, and the warning records how
  // many tools the first page held.
  if (!listed->next_cursor.empty()) {
    log::Warn("mcp server listed more tools than its first page; only that page is used",
              {{"server", id}, {"tools", static_cast<int64_t>(listed->tools.size())}});
  }

  std::shared_ptr<Session> previous;
  {
    std::lock_guard lock(state_->mu);
    // operator[] makes the slot on a first connection. On reconnection the old session is moved
    // out and is closed only after the lock is released and the new one is in place.
    ServerClient& slot = state_->servers[id];
    previous = std::move(slot.session);
    int count = static_cast<int>(listed->tools.size());
    slot = ServerClient{server, *session, std::move(listed->tools)};
    ServerStatus row = statusFromConfig(id, server, mcp_enabled);
    row.status = kStatusConnected;
    row.tool_count = count;
    state_->status[id] = std::move(row);
  }
  if (previous) CloseAll({previous});
  return Ok();
}

Status Manager::DisconnectServer(std::string_view id_view) {
  if (!state_) return Ok();
  std::string id(id_view);
  std::shared_ptr<Session> removed;
  {
    std::lock_guard lock(state_->mu);
    // If the server is still configured, its row goes back to what its settings give. The answer
    // is the close error, and a server without a session is no error.
    if (auto it = state_->servers.find(id); it != state_->servers.end()) {
      removed = std::move(it->second.session);
      state_->servers.erase(it);
    }
    if (auto it = state_->cfg.servers.find(id); it != state_->cfg.servers.end()) {
      state_->status[id] = statusFromConfig(id, it->second, state_->cfg.enabled);
    }
  }
  if (!removed) return Ok();
  return removed->Close();
}

void Manager::Close() {
  if (!state_) return;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(state_->mu);
    // Rows are left untouched, so a server shown as connected still shows so in Statuses after
    // Close.
    for (auto& [id, client] : state_->servers) sessions.push_back(std::move(client.session));
    state_->servers.clear();
  }
  CloseAll(sessions);
}

Status Manager::RegisterTools(tools::Registry registry) {
  if (!state_) return Ok();
  // The lock is held for the whole registration, so the servers and their tool lists cannot change
  // midway.
  std::lock_guard lock(state_->mu);
  std::set<std::string, std::less<>> taken;
  // Names already in the registry seed the taken set, so uniqueToolName steers clear of them.
  for (std::string& name : registry.Names()) taken.insert(std::move(name));
  for (const auto& [id, client] : state_->servers) {
    // The copy is sorted so that names are handed out in tool-name order, whatever order the
    // server listed the tools in; the stored list keeps the server's order.
    std::vector<ToolInfo> listed = client.tools;
    std::stable_sort(listed.begin(), listed.end(),
                     [](const ToolInfo& a, const ToolInfo& b) { return a.name < b.name; });
    for (ToolInfo& info : listed) {
      std::string name =
          uniqueToolName("mcp_" + sanitizeName(id) + "_" + sanitizeName(info.name), taken);
      taken.insert(name);
      auto tool = newRemoteToolWithName(id, client.session,
                                        std::make_shared<const ToolInfo>(std::move(info)),
                                        std::move(name), client.cfg);
      // The first failure returns at once, and tools already registered stay in the registry.
      if (Status st = registry.Register(std::move(tool)); !st) return st;
    }
  }
  return Ok();
}

std::vector<ServerStatus> Manager::Statuses() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  std::vector<ServerStatus> rows;
  rows.reserve(state_->status.size());
  for (const auto& [id, row] : state_->status) rows.push_back(row);
  return rows;
}

}  // namespace orvello::mcpclient
