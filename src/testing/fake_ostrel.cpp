/*
 * Stands in for a memory service over HTTP. Every request reaches Handle through FakeServer's
 * fallback and is first checked for a bearer token, then for the forbidden switch, then for
 * scripted faults. Only then does Answer route it by method and by the path after the configured
 * prefix. Answer keeps an in-memory store of adds, keyed by idempotency key and memory id, that
 * later GET and DELETE requests read back. All mutable state is guarded by mu_.
 */
#include "testing/fake_ostrel.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json.h"

namespace orvello::testing {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes %XX escapes; a '%' not followed by two hex digits is kept as it is.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

FakeReply JsonReply(const nlohmann::json& v) { return FakeReply::Json(200, v.dump()); }

nlohmann::json ParseBody(std::string_view body) {
  Result<nlohmann::json> v = json::Parse(body);
  // A body that does not parse, or that is not an object, becomes an empty object, so the lookups
  // below find nothing instead of failing.
  return v && v->is_object() ? *v : nlohmann::json::object();
}

std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing or non-string value reads as "".
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

FakeOstrelServer::FakeOstrelServer(FakeOstrelOptions options)
    : options_(std::move(options)),
      search_answer_(R"({"trace_id":"trace_1","admitted":[],"blocked":[],"prompt_context":""})") {
  server_.Fallback([this](const RecordedRequest& req) { return Handle(req); });
}

std::string FakeOstrelServer::Endpoint() const { return server_.URL(options_.prefix); }

void FakeOstrelServer::SetSearchAnswer(std::string json) {
  std::lock_guard lock(mu_);
  search_answer_ = std::move(json);
}

void FakeOstrelServer::SetForbidden(bool forbidden) {
  std::lock_guard lock(mu_);
  forbidden_ = forbidden;
}

void FakeOstrelServer::Fault(std::string method, std::string api_path, FakeReply reply,
                             int times) {
  std::lock_guard lock(mu_);
  faults_.push_back({std::move(method), std::move(api_path), std::move(reply), times});
}

std::string FakeOstrelServer::APIPath(std::string_view target) const {
  // The query is dropped before matching. A path outside the prefix maps to "", which no route
  // matches, so it ends in 404.
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(options_.prefix)) return "";
  path.remove_prefix(options_.prefix.size());
  return std::string(path);
}

std::vector<RecordedRequest> FakeOstrelServer::RequestsTo(std::string_view api_path) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : server_.Requests()) {
    if (APIPath(r.target) == api_path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<FakeOstrelAdd> FakeOstrelServer::Adds() const {
  std::lock_guard lock(mu_);
  return adds_;
}

int FakeOstrelServer::DuplicateAdds() const {
  std::lock_guard lock(mu_);
  return duplicates_;
}

FakeReply FakeOstrelServer::Handle(const RecordedRequest& req) {
  const std::string api_path = APIPath(req.target);
  // The token is checked before the forbidden switch and before any fault, so a fault can never
  // override a 401.
  if (!options_.token.empty() && req.Header("Authorization") != "Bearer " + options_.token) {
    return FakeReply::Json(401, R"({"error":"invalid token"})");
  }
  {
    std::lock_guard lock(mu_);
    if (forbidden_) return FakeReply::Json(403, R"({"error":"forbidden"})");
    // The first fault that matches both method and path wins.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->method != req.method || it->api_path != api_path) continue;
      FakeReply reply = it->reply;
      // A positive count is spent one reply at a time: with times 2, the first two matches return
      // the fault and then it is removed. A count of 0 or less never runs out.
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      return reply;
    }
  }
  // Answer takes mu_ itself, so the scope above must close first, because std::mutex cannot be
  // locked twice by one thread.
  return Answer(req, api_path);
}

FakeReply FakeOstrelServer::Answer(const RecordedRequest& req, const std::string& api_path) {
  const nlohmann::json body = ParseBody(req.body);
  const std::string& m = req.method;
  std::lock_guard lock(mu_);

  if (m == "POST" && api_path == "/v1/memories/search") {
    return FakeReply::Json(200, search_answer_);
  }
  if (m == "POST" && api_path == "/v1/memories/add") {
    const std::string key = Text(body, "idempotency_key");
    size_t index = 0;
    // A repeated non-empty key returns the first add's index, memory id and candidate id and bumps
    // duplicates_. An empty key is never deduplicated.
    if (auto it = by_key_.find(key); !key.empty() && it != by_key_.end()) {
      ++duplicates_;
      index = it->second;
    } else {
      std::string content;
      if (auto msgs = body.find("messages"); msgs != body.end() && msgs->is_array() &&
                                             !msgs->empty() && msgs->front().is_string()) {
        content = msgs->front().get<std::string>();
      }
      // Memory ids count up from "mem_1" in add order. Only the first string in "messages" is kept
      // as the stored content.
      FakeOstrelAdd add{key, "mem_" + std::to_string(adds_.size() + 1), req.body};
      contents_[add.memory_id] = content;
      adds_.push_back(std::move(add));
      index = adds_.size() - 1;
      if (!key.empty()) by_key_[key] = index;
    }
    const FakeOstrelAdd& add = adds_[index];
    nlohmann::json decision = {{"candidate_id", "cand_" + std::to_string(index + 1)},
                               {"memory_id", add.memory_id},
                               {"engine_memory_id", "eng_" + add.memory_id},
                               {"decision", "stored"},
                               {"status", "active"},
                               {"reason", "accepted"},
                               {"content_stored", true},
                               {"metadata", {{"idempotency_key", add.idempotency_key}}}};
    return JsonReply({{"decisions", nlohmann::json::array({decision})}});
  }
  if (m == "POST" && api_path == "/v1/outcomes/report") {
    nlohmann::json ids = body.contains("admitted_memory_ids") ? body["admitted_memory_ids"]
                                                              : nlohmann::json::array();
    nlohmann::json updates = nlohmann::json::array();
    for (const nlohmann::json& id : ids) {
      // Every admitted id gets the same fixed utility change.
      updates.push_back({{"memory_id", id}, {"before", 0.5}, {"delta", 0.25}, {"after", 0.75}});
    }
    return JsonReply({{"outcome_id", "outcome_1"},
                      {"outcome", Text(body, "outcome")},
                      {"admitted_memory_ids", ids},
                      {"utility_updates", updates}});
  }
  if (m == "POST" && api_path == "/v1/consolidation/run") {
    return JsonReply({{"status", "ok"},
                      {"created", body.value("limit", 0)},
                      {"project_id", Text(body, "project_id")}});
  }
  if (m == "GET" && api_path == "/v1/consolidation/proposals") {
    return JsonReply({{"query", req.query}, {"proposals", nlohmann::json::array()}});
  }
  if (m == "GET" && api_path == "/v1/me") {
    return JsonReply({{"auth_mode", "bearer"},
                      {"tenant_id", "tenant_local"},
                      {"user_id", "orvello_desktop_user"},
                      {"label", "fake"},
                      {"agent_id", "orvello-desktop"},
                      {"allowed_agents", {"orvello-desktop"}}});
  }
  constexpr std::string_view kMemories = "/v1/memories/";
  // Only a single segment after /v1/memories/ counts as an id; deeper paths fall through.
  if (api_path.starts_with(kMemories) &&
      api_path.find('/', kMemories.size()) == std::string::npos) {
    const std::string id = Unescape(api_path.substr(kMemories.size()));
    if (m == "GET") {
      auto it = contents_.find(id);
      if (it == contents_.end()) return FakeReply::Json(404, R"({"error":"memory not found"})");
      return JsonReply({{"memory_id", id}, {"content", it->second}, {"status", "active"}});
    }
    if (m == "DELETE") {
      const bool existed = contents_.erase(id) > 0;
      // "deleted" is true even for an unknown id; "existed" tells whether it was stored.
      return JsonReply({{"memory_id", id}, {"deleted", true}, {"existed", existed}});
    }
  }
  constexpr std::string_view kProposals = "/v1/consolidation/proposals/";
  if (m == "POST" && api_path.starts_with(kProposals)) {
    std::string_view rest = std::string_view(api_path).substr(kProposals.size());
    const size_t slash = rest.find('/');
    // A proposal path needs an id and an action; any other action, or a missing slash, falls
    // through to 404.
    if (slash != std::string_view::npos) {
      const std::string id = Unescape(rest.substr(0, slash));
      const std::string_view action = rest.substr(slash + 1);
      if (action == "commit") return JsonReply({{"proposal_id", id}, {"status", "committed"}});
      if (action == "reject") {
        return JsonReply(
            {{"proposal_id", id}, {"status", "rejected"}, {"reason", Text(body, "reason")}});
      }
    }
  }
  return FakeReply::Json(404, R"({"error":"no such endpoint"})");
}

}  // namespace orvello::testing
