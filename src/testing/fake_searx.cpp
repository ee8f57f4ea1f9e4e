#include "testing/fake_searx.h"

#include <zlib.h>

#include <cstdlib>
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
  return nlohmann::json{{"query", "q"}, {"number_of_results", hits.size()}, {"results", results}}
      .dump();
}

std::string FakeSearxServer::Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void FakeSearxServer::Answer(const std::vector<FakeSearxHit>& hits, bool gzip) {
  FakeReply reply = FakeReply::Json(200, Body(hits));
  if (gzip) {
    reply.body = Gzip(reply.body);
    reply.Header("Content-Encoding", "gzip");
  }
  Reply(std::move(reply));
}

void FakeSearxServer::Reply(FakeReply reply, std::string path) {
  server_.Reply("GET", std::move(path), std::move(reply));
}

}  // namespace orvello::testing
