// A fake MCP server over streamable HTTP for tests, on FakeServer: scripted tools, replies as
// one JSON body or as an event stream (with event ids, so a broken stream can be resumed
// with GET and Last-Event-ID), scripted statuses, sessions handed out and ended with DELETE,
// and every request recorded.
//
//   FakeMCPServer fake({.mode = FakeMCPServer::Mode::kEvents});
//   fake.AddTool(ToolDefinition("echo"), [](const FakeMCPCall& c) { return TextResult(c.arguments);
//   }); fake.PushReply("tools/call", FakeReply::Text(500, "boom"));   // the next call only
//   ... connect a client to fake.URL() with local endpoints allowed ...
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fake_server.h"

namespace orvello::testing {

// What a tools/call handler is given.
struct FakeMCPCall {
  std::string name;
  std::string arguments;  // JSON text of the arguments ("{}" when absent)
  std::string meta;       // JSON text of "_meta", "" when absent
};

// A tools/call answer.
struct FakeToolReply {
  std::string result;  // the JSON text of the result object
  // JSON-RPC messages sent ahead of the response in an event stream (notifications, the
  // server's own requests); left out of JSON replies.
  std::vector<std::string> before;
};

// {"content":[{"type":"text","text":...}],"isError":...}
FakeToolReply TextResult(std::string_view text, bool is_error = false);
// {"name", "description", "inputSchema"}; an empty schema is left out.
std::string ToolDefinition(std::string_view name, std::string_view description = "",
                           std::string_view input_schema = R"({"type":"object"})");
// JSON-RPC messages.
std::string JSONRPCNotification(std::string_view method, std::string_view params = "{}");
std::string JSONRPCRequest(std::string_view id, std::string_view method,
                           std::string_view params = "{}");

class FakeMCPServer {
 public:
  enum class Mode { kJson, kEvents };
  using ToolHandler = std::function<FakeToolReply(const FakeMCPCall&)>;

  struct Options {
    Mode mode = Mode::kJson;
    // Answered in initialize; "" answers the version the client offered.
    std::string protocol_version;
    // Hands out Mcp-Session-Id and then demands it (404 for an unknown one).
    bool sessions = true;
    // The status DELETE answers.
    int delete_status = 200;
    // When not empty, tools/list answers it as "nextCursor".
    std::string next_cursor;
  };

  FakeMCPServer() : FakeMCPServer(Options{}) {}
  explicit FakeMCPServer(Options options);

  // "http://127.0.0.1:<port>/mcp"
  std::string URL() const;

  // The tool's name is read from its definition; later tools of one name replace earlier.
  void AddTool(std::string definition_json, ToolHandler handler);
  void SetMode(Mode mode);
  // The next POST of `method` is answered with `reply` (one per push, in order).
  void PushReply(std::string method, FakeReply reply);
  // The next event-stream reply sends only its first `events` events and then cuts the
  // connection; the rest stays available to GET with Last-Event-ID.
  void BreakNextStream(size_t events);
  // Session ids: none are valid any more (the next request meets 404).
  void ForgetSessions();

  // In order of arrival: the JSON-RPC method of each POSTed request or notification,
  // "response" for a client's answer, and "GET" / "DELETE".
  std::vector<std::string> Methods() const;
  // The client's answers to server requests, as JSON texts.
  std::vector<std::string> ClientResponses() const;
  // Sessions handed out and not deleted.
  size_t OpenSessions() const;
  // Every HTTP request to the endpoint.
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  FakeServer& Server() { return server_; }

 private:
  FakeReply HandlePost(const RecordedRequest& req);
  FakeReply HandleGet(const RecordedRequest& req);
  FakeReply HandleDelete(const RecordedRequest& req);
  // The reply carrying `response` (and, in a stream, `before` first).
  FakeReply Answer(const std::vector<std::string>& before, const std::string& response);

  mutable std::mutex mu_;
  Options options_;                                                   // guarded by mu_
  std::map<std::string, std::pair<std::string, ToolHandler>> tools_;  // guarded by mu_
  std::map<std::string, std::deque<FakeReply>> pushed_;               // guarded by mu_
  std::optional<size_t> break_after_;                                 // guarded by mu_
  std::vector<std::vector<std::string>> streams_;  // sent frames per stream; guarded by mu_
  std::set<std::string> sessions_;                 // guarded by mu_
  int next_session_ = 1;                           // guarded by mu_
  std::vector<std::string> methods_;               // guarded by mu_
  std::vector<std::string> responses_;             // guarded by mu_
  FakeServer server_;                              // last: stops before the state goes
};

}  // namespace orvello::testing
