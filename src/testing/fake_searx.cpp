/*
 * Builds a SearXNG-shaped JSON answer from hit records and serves it as the fixed GET reply on a
 * FakeServer, optionally gzip-compressed with a matching Content-Encoding header. The constructor
 * installs an empty result list, so /search answers 200 before a test scripts anything.
 */
#include "testing/fake_searx.h"

#include "testing/encode.h"

#include <nlohmann/json.hpp>

namespace orvello::testing {

FakeSearxServer::FakeSearxServer() { Answer({}); }

std::string FakeSearxServer::Endpoint() const { return server_.URL(""); }

std::string FakeSearxServer::Body(const std::vector<FakeSearxHit>& hits) {
  nlohmann::json results = nlohmann::json::array();
  for (const FakeSearxHit& h : hits) {
    nlohmann::json r = nlohmann::json::object();
    if (!h.title.empty()) r["title"] = h.title;
    if (!h.url.empty()) r["url"] = h.url;
    if (!h.content.empty()) r["content"] = h.content;
    if (!h.published_date.empty()) r["publishedDate"] = h.published_date;
    if (!h.published.empty()) r["published"] = h.published;
    results.push_back(std::move(r));
  }
  // number_of_results is the count of hits given, and "query" is always the literal "q", whatever
  // the request asked.
  return nlohmann::json{{"query", "q"}, {"number_of_results", hits.size()}, {"results", results}}
      .dump();
}

void FakeSearxServer::Answer(const std::vector<FakeSearxHit>& hits, bool gzip) {
  FakeReply reply = FakeReply::Json(200, Body(hits));
  if (gzip) {
    reply.body = testing::Gzip(reply.body);
    reply.Header("Content-Encoding", "gzip");
  }
  Reply(std::move(reply));
}

// FakeServer::Route keys by method and path, so this replaces any earlier reply at the same path.
void FakeSearxServer::Reply(FakeReply reply, std::string path) {
  server_.Reply("GET", std::move(path), std::move(reply));
}

}  // namespace orvello::testing
