// A fake Ostrel memory service for tests, on FakeServer: every endpoint of the DAILY memory
// API under an optional path prefix, a bearer-token check, an idempotent add store and
// scripted faults.
//
//   FakeOstrelServer ostrel({.prefix = "/memory", .token = "tok"});
//   ostrel.SetSearchAnswer(R"({"trace_id":"tr","admitted":[...],"prompt_context":""})");
//   ostrel.Fault("POST", "/v1/memories/search", FakeReply::Text(503, "busy"), 3);
//   ... point the Ostrel client at ostrel.Endpoint() with local endpoints allowed ...
//   ostrel.Requests()[0].target;   // the raw path as sent (escaped ids kept)
//
// Answers (JSON) unless a fault or the token check says otherwise:
//   POST   /v1/memories/search                  the scripted search answer (none admitted)
//   POST   /v1/memories/add                     one "stored" decision; the same idempotency
//                                               key gets the same decision again and counts as
//                                               a duplicate
//   GET    /v1/memories/{id}                    the added memory, else 404
//   DELETE /v1/memories/{id}                    {"memory_id": id, "deleted": true}
//   POST   /v1/outcomes/report                  an outcome id, the ids and one utility update
//   POST   /v1/consolidation/run                {"created": limit, "project_id": ...}
//   GET    /v1/consolidation/proposals          {"proposals": [], "query": raw query}
//   POST   /v1/consolidation/proposals/{id}/commit|reject
//   GET    /v1/me                               the identity of the tenant
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.h"

namespace orvello::testing {

struct FakeOstrelOptions {
  std::string prefix;  // path prefix of the API, such as "/memory"; "" for none
  std::string token;   // bearer token that requests must carry; "" accepts any request
};

// What the fake stored for one accepted add.
struct FakeOstrelAdd {
  std::string idempotency_key;
  std::string memory_id;
  std::string body;  // the first request's body
};

class FakeOstrelServer {
 public:
  explicit FakeOstrelServer(FakeOstrelOptions options = {});

  // "http://127.0.0.1:<port>" followed by the prefix.
  std::string Endpoint() const;
  FakeServer& Server() { return server_; }

  // The answer of every following search (the body of a 200).
  void SetSearchAnswer(std::string json);
  // 403 for every request with the right token (an account without access).
  void SetForbidden(bool forbidden);

  // The next `times` requests of `method` whose API path (prefix removed, query dropped,
  // escapes kept) equals `api_path` get `reply` instead of the answer; times < 0: all of them.
  void Fault(std::string method, std::string api_path, FakeReply reply, int times = 1);

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  // Requests whose API path is api_path (as Fault compares it).
  std::vector<RecordedRequest> RequestsTo(std::string_view api_path) const;
  // Accepted adds, one per idempotency key (adds without a key each count), in order.
  std::vector<FakeOstrelAdd> Adds() const;
  // Adds that repeated an idempotency key already stored.
  int DuplicateAdds() const;

  // The API path of a raw request target: prefix removed, query dropped, escapes kept; ""
  // when the target lies outside the prefix.
  std::string APIPath(std::string_view target) const;

 private:
  struct Scripted {
    std::string method;
    std::string api_path;
    FakeReply reply;
    int times;
  };
  FakeReply Handle(const RecordedRequest& req);
  FakeReply Answer(const RecordedRequest& req, const std::string& api_path);

  const FakeOstrelOptions options_;
  mutable std::mutex mu_;
  std::string search_answer_;         // guarded by mu_
  bool forbidden_ = false;            // guarded by mu_
  std::vector<Scripted> faults_;      // guarded by mu_
  std::vector<FakeOstrelAdd> adds_;   // guarded by mu_
  std::map<std::string, size_t> by_key_;  // idempotency key → index in adds_; guarded by mu_
  std::map<std::string, std::string> contents_;  // memory id → content; guarded by mu_
  int duplicates_ = 0;                // guarded by mu_
  // Declared last: its threads call Handle, which needs the members above.
  FakeServer server_;
};

}  // namespace orvello::testing
