/*
 * Implements the fake MCP endpoint and the helpers that build JSON-RPC texts for it. Every POST is
 * recorded in methods_ and then checked against the session set. It is then answered from a reply
 * queued by PushReply, or else by the built-in initialize, tools/list, tools/call and ping
 * handling. Answer wraps each result either as a plain JSON body or as an event stream whose
 * frames are kept in streams_. GET with Last-Event-ID replays the kept frames, and DELETE ends a
 * session. All shared state is guarded by mu_, which each handler holds for its whole run.
 */
#include "testing/fake_mcp.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace orvello::testing {
namespace {

std::string Marshal(const nlohmann::json& v) {
  Result<std::string> text = json::Marshal(v);
  // When marshalling fails the text "null" stands in, so the surrounding message is still
  // well-formed JSON.
  return text ? *text : "null";
}

std::string ResultMessage(const nlohmann::json& id, const std::string& result_json) {
  // result_json is spliced in as raw text, so the caller must pass a valid JSON value.
  return R"({"jsonrpc":"2.0","id":)" + Marshal(id) + R"(,"result":)" + result_json + "}";
}

std::string ErrorMessage(const nlohmann::json& id, int code, std::string_view message) {
  nlohmann::json m = {{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", {{"code", code}, {"message", std::string(message)}}}};
  return Marshal(m);
}

}  // namespace

FakeToolReply TextResult(std::string_view text, bool is_error) {
  nlohmann::json r = {{"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})},
                      {"isError", is_error}};
  return {Marshal(r), {}};
}

std::string ToolDefinition(std::string_view name, std::string_view description,
                           std::string_view input_schema) {
  // The name and description are quoted, but input_schema is inserted raw and must already be JSON
  // text.
  std::string out = R"({"name":)" + json::QuoteString(name);
  if (!description.empty()) out += R"(,"description":)" + json::QuoteString(description);
  if (!input_schema.empty()) out += R"(,"inputSchema":)" + std::string(input_schema);
  return out + "}";
}

std::string JSONRPCNotification(std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","method":)" + json::QuoteString(method) + R"(,"params":)" +
         std::string(params) + "}";
}

std::string JSONRPCRequest(std::string_view id, std::string_view method, std::string_view params) {
  // id is inserted raw: pass "7" for a numeric id and "\"7\"" for a string id.
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":)" +
         json::QuoteString(method) + R"(,"params":)" + std::string(params) + "}";
}

FakeMCPServer::FakeMCPServer(Options options) : options_(std::move(options)) {
  server_.Route("POST", "/mcp", [this](const RecordedRequest& r) { return HandlePost(r); });
  server_.Route("GET", "/mcp", [this](const RecordedRequest& r) { return HandleGet(r); });
  server_.Route("DELETE", "/mcp", [this](const RecordedRequest& r) { return HandleDelete(r); });
}

std::string FakeMCPServer::URL() const { return server_.URL("/mcp"); }

void FakeMCPServer::AddTool(std::string definition_json, ToolHandler handler) {
  auto parsed = json::Parse(definition_json);
  // A definition that does not parse or has no string name is stored under the empty name.
  std::string name =
      parsed && parsed->is_object() && parsed->contains("name") && (*parsed)["name"].is_string()
          ? (*parsed)["name"].get<std::string>()
          : "";
  std::lock_guard lock(mu_);
  // tools_ is a std::map, so tools/list lists tools in name order, not in the order they were
  // added.
  tools_[name] = {std::move(definition_json), std::move(handler)};
}

void FakeMCPServer::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  options_.mode = mode;
}

void FakeMCPServer::PushReply(std::string method, FakeReply reply) {
  std::lock_guard lock(mu_);
  pushed_[std::move(method)].push_back(std::move(reply));
}

void FakeMCPServer::BreakNextStream(size_t events) {
  std::lock_guard lock(mu_);
  break_after_ = events;
}

void FakeMCPServer::ForgetSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

std::vector<std::string> FakeMCPServer::Methods() const {
  std::lock_guard lock(mu_);
  return methods_;
}

std::vector<std::string> FakeMCPServer::ClientResponses() const {
  std::lock_guard lock(mu_);
  return responses_;
}

size_t FakeMCPServer::OpenSessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

FakeReply FakeMCPServer::Answer(const std::vector<std::string>& before,
                                const std::string& response) {
  // Called with mu_ held.
  if (options_.mode == Mode::kJson) return FakeReply::Json(200, response);
  size_t stream = streams_.size();
  std::vector<std::string> frames;
  auto add = [&](std::string_view data) {
    // Frame ids are "<stream>-<frame>". For the third stream with one message before the response,
    // the ids are 2-0 (priming, with empty data and no event type), 2-1 and 2-2.
    std::string id = std::to_string(stream) + "-" + std::to_string(frames.size());
    frames.push_back(SSEFrame(data, data.empty() ? "" : "message", id));
  };
  add("");  // priming event: an id to resume from
  for (const std::string& m : before) add(m);
  add(response);
  // Every frame is kept even when the reply is cut, so HandleGet can send the rest.
  streams_.push_back(frames);

  std::vector<Chunk> chunks;
  // With break_after_ = 2 only 2-0 and 2-1 are sent before the connection is closed early.
  size_t limit = break_after_.value_or(frames.size());
  for (size_t i = 0; i < frames.size() && i < limit; ++i) chunks.push_back({frames[i]});
  FakeReply::Ending ending =
      break_after_ ? FakeReply::Ending::kCloseEarly : FakeReply::Ending::kComplete;
  // The break is one-shot: later streams are sent whole.
  break_after_.reset();
  // A break after 0 events would leave an empty body, so an SSE comment line is sent instead.
  if (chunks.empty()) chunks.push_back({": nothing\n\n"});
  return FakeReply::Events(std::move(chunks), ending);
}

FakeReply FakeMCPServer::HandlePost(const RecordedRequest& req) {
  auto parsed = json::Parse(req.body);
  if (!parsed || !parsed->is_object()) {
    // The id is unknown when the body does not parse, so the error carries a null id.
    return FakeReply::Json(400, ErrorMessage(nullptr, -32700, "Parse error"));
  }
  const nlohmann::json& msg = *parsed;
  nlohmann::json id = msg.contains("id") ? msg["id"] : nlohmann::json();
  std::string method =
      msg.contains("method") && msg["method"].is_string() ? msg["method"].get<std::string>() : "";

  std::lock_guard lock(mu_);
  // The method is recorded before the session check, so requests rejected with 404 still appear in
  // Methods.
  methods_.push_back(method.empty() ? "response" : method);
  // A message without a method is taken as the client's answer to a server request. It is kept
  // verbatim and acknowledged with 202.
  if (method.empty()) {
    responses_.push_back(req.body);
    return FakeReply::Text(202, "");
  }
  if (options_.sessions && method != "initialize" &&
      !sessions_.contains(req.Header("Mcp-Session-Id"))) {
    return FakeReply::Json(404, ErrorMessage(id, -32001, "Session not found"));
  }
  // Queued replies come after the session check but before notification handling, so a pushed
  // reply also answers a notification of that method.
  if (auto it = pushed_.find(method); it != pushed_.end() && !it->second.empty()) {
    FakeReply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  // A missing id and an explicit null id are both treated as a notification.
  if (id.is_null()) return FakeReply::Text(202, "");  // a notification

  const nlohmann::json params = msg.contains("params") ? msg["params"] : nlohmann::json::object();
  if (method == "initialize") {
    // The option wins. When it is empty, the client's offered version is echoed, and when neither
    // exists the answer carries "".
    std::string version = options_.protocol_version;
    if (version.empty() && params.contains("protocolVersion") &&
        params["protocolVersion"].is_string()) {
      version = params["protocolVersion"].get<std::string>();
    }
    nlohmann::json result = {{"protocolVersion", version},
                             {"capabilities", {{"tools", nlohmann::json::object()}}},
                             {"serverInfo", {{"name", "fake-mcp"}, {"version", "1.0.0"}}}};
    FakeReply reply = Answer({}, ResultMessage(id, Marshal(result)));
    if (options_.sessions) {
      // Session numbers keep counting across ForgetSessions, so an id is never handed out twice.
      std::string session = "fake-session-" + std::to_string(next_session_++);
      sessions_.insert(session);
      reply.Header("Mcp-Session-Id", session);
    }
    return reply;
  }
  if (method == "tools/list") {
    std::string tools = "[";
    // Definitions are joined as raw JSON texts. The same cursor is answered every time, whatever
    // cursor the client sends.
    for (const auto& [name, tool] : tools_) {
      if (tools.size() > 1) tools += ",";
      tools += tool.first;
    }
    tools += "]";
    std::string result = R"({"tools":)" + tools;
    if (!options_.next_cursor.empty()) {
      result += R"(,"nextCursor":)" + json::QuoteString(options_.next_cursor);
    }
    return Answer({}, ResultMessage(id, result + "}"));
  }
  if (method == "tools/call") {
    FakeMCPCall call;
    if (params.contains("name") && params["name"].is_string()) {
      call.name = params["name"].get<std::string>();
    }
    call.arguments = params.contains("arguments") ? Marshal(params["arguments"]) : "{}";
    if (params.contains("_meta")) call.meta = Marshal(params["_meta"]);
    auto it = tools_.find(call.name);
    if (it == tools_.end()) {
      // An unknown tool is still answered with status 200, carrying a JSON-RPC error (-32602)
      // inside the body.
      return Answer({}, ErrorMessage(id, -32602, "Unknown tool: " + call.name));
    }
    ToolHandler handler = it->second.second;
    // The handler runs with mu_ held, so it must not call this server's own methods.
    FakeToolReply reply = handler(call);
    return Answer(reply.before, ResultMessage(id, reply.result));
  }
  if (method == "ping") return Answer({}, ResultMessage(id, "{}"));
  return Answer({}, ErrorMessage(id, -32601, "Method not found"));
}

FakeReply FakeMCPServer::HandleGet(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  methods_.push_back("GET");
  std::string last = req.Header("Last-Event-ID");
  size_t dash = last.find('-');
  // Without a resumable Last-Event-ID, GET is refused with 405. No standalone server stream is
  // offered.
  if (last.empty() || dash == std::string::npos) return FakeReply::Text(405, "");
  size_t stream = 0, after = 0;
  auto s1 = std::from_chars(last.data(), last.data() + dash, stream);
  auto s2 = std::from_chars(last.data() + dash + 1, last.data() + last.size(), after);
  if (s1.ec != std::errc() || s2.ec != std::errc() || stream >= streams_.size()) {
    return FakeReply::Text(404, "");
  }
  std::vector<Chunk> chunks;
  // Last-Event-ID 2-1 resends frames 2 onward of stream 2. An id at or past the last frame resends
  // nothing.
  for (size_t i = after + 1; i < streams_[stream].size(); ++i) {
    chunks.push_back({streams_[stream][i]});
  }
  if (chunks.empty()) chunks.push_back({": nothing more\n\n"});
  return FakeReply::Events(std::move(chunks));
}

FakeReply FakeMCPServer::HandleDelete(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  methods_.push_back("DELETE");
  // Only a 2xx status ends the session. With any other status the id stays valid and OpenSessions
  // still counts it.
  if (options_.delete_status >= 200 && options_.delete_status < 300) {
    sessions_.erase(req.Header("Mcp-Session-Id"));
  }
  return FakeReply::Text(options_.delete_status, "");
}

}  // namespace orvello::testing
