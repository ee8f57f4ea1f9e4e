// A fake SearXNG instance for tests, on FakeServer: GET /search answers scripted JSON (plain or
// gzip-encoded), error statuses or any reply; every request is recorded with its query and
// headers.
//
//   FakeSearxServer searx;
//   searx.Answer({{.title = "A", .url = "https://a.example", .content = "about a"}});
//   ... point web_search at searx.Endpoint() with local endpoints allowed ...
//   searx.Requests()[0].Header("Authorization");
#pragma once

#include <string>
#include <vector>

#include "testing/fake_server.h"

namespace orvello::testing {

// One entry of "results"; empty members are left out of the answer.
struct FakeSearxHit {
  std::string title;
  std::string url;
  std::string content;
  std::string published_date;  // "publishedDate"
  std::string published;
};

class FakeSearxServer {
 public:
  FakeSearxServer();

  // "http://127.0.0.1:<port>"; append a path prefix when the instance should live below one.
  std::string Endpoint() const;
  FakeServer& Server() { return server_; }

  // {"query": ..., "results": [...]} for every following search.
  void Answer(const std::vector<FakeSearxHit>& hits, bool gzip = false);
  // Any reply (an error status, a body that is not JSON, a redirect) at `path`.
  void Reply(FakeReply reply, std::string path = "/search");

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

  // The JSON body Answer sends.
  static std::string Body(const std::vector<FakeSearxHit>& hits);

 private:
  FakeServer server_;
};

}  // namespace orvello::testing
