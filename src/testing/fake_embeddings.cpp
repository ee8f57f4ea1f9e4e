/*
 * Serves the fake embeddings endpoint. The constructor routes POST /v1/embeddings to Answer.
 * Answer reads the fault set by SetFault under mu_, parses the request and writes one VectorFor
 * result per input into an OpenAI-style list. The fault can change the count, the indexes, the
 * status or the timing of that answer. Requests narrows the underlying server's log to that path.
 */
#include "testing/fake_embeddings.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace orvello::testing {

FakeEmbeddingsServer::FakeEmbeddingsServer() {
  server_.Route("POST", "/v1/embeddings",
                [this](const RecordedRequest& req) { return Answer(req); });
}

// The base ends at /v1, so a client that appends /embeddings reaches the routed path.
std::string FakeEmbeddingsServer::BaseURL() const { return server_.URL("/v1"); }

void FakeEmbeddingsServer::SetFault(EmbeddingsFault fault, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  delay_ = delay;
}

std::vector<RecordedRequest> FakeEmbeddingsServer::Requests() const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : server_.Requests()) {
    if (r.path == "/v1/embeddings") out.push_back(std::move(r));
  }
  return out;
}

std::vector<double> FakeEmbeddingsServer::VectorFor(std::string_view text, size_t dimensions) {
  // FNV-1a over the text, then one step of a linear congruential generator per component.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  std::vector<double> v(dimensions);
  for (size_t i = 0; i < dimensions; ++i) {
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    // h >> 40 keeps the top 24 bits, so the value lies in [0, 2^24). Dividing by 2^23 gives [0,
    // 2), and subtracting 1 gives [-1, 1). Each component depends only on the text and the steps
    // before it, so the 4-component vector of a text is the first 4 components of its 8-component
    // one.
    v[i] = static_cast<double>(h >> 40) / static_cast<double>(1ULL << 23) - 1.0;
  }
  return v;
}

FakeReply FakeEmbeddingsServer::Answer(const RecordedRequest& req) {
  EmbeddingsFault fault;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    fault = fault_;
    delay = delay_;
    // kFailOnce clears itself while the lock is held, so only one request gets the 500 even when
    // requests race. The local copy still says kFailOnce for this request.
    if (fault_ == EmbeddingsFault::kFailOnce) fault_ = EmbeddingsFault::kNone;
  }
  if (fault == EmbeddingsFault::kFailOnce) {
    return FakeReply::Json(500, R"({"error":{"message":"try again","type":"server_error"}})");
  }
  Result<nlohmann::json> body = json::Parse(req.body);
  if (!body || !body->is_object() || !body->contains("input") || !(*body)["input"].is_array()) {
    return FakeReply::Json(400, R"({"error":{"message":"bad request"}})");
  }
  const nlohmann::json& input = (*body)["input"];
  // Without an integer "dimensions" field, vectors have 8 components.
  size_t dims = 8;
  if (body->contains("dimensions") && (*body)["dimensions"].is_number_integer()) {
    dims = (*body)["dimensions"].get<size_t>();
  }
  size_t count = input.size();
  // With 3 inputs only 2 embeddings are written. An empty input list stays empty rather than
  // underflowing.
  if (fault == EmbeddingsFault::kCountMismatch && count > 0) --count;
  json::Writer w;
  w.BeginObject().Field("object", "list").Key("data").BeginArray();
  for (size_t i = 0; i < count; ++i) {
    size_t index = i;
    if (fault == EmbeddingsFault::kDuplicateIndex) index = 0;
    // With 3 inputs the last item (i = 2) carries index 3, one past the valid range.
    if (fault == EmbeddingsFault::kIndexOutOfRange && i + 1 == count) index = input.size();
    // A non-string input is answered with the vector of an empty text rather than rejected.
    const std::string text = input[i].is_string() ? input[i].get<std::string>() : std::string();
    w.BeginObject().Field("object", "embedding").Field("index", static_cast<int64_t>(index));
    w.Key("embedding").BeginArray();
    for (double x : VectorFor(text, dims)) w.Double(x);
    w.EndArray().EndObject();
  }
  w.EndArray();
  if (body->contains("model") && (*body)["model"].is_string()) {
    w.Field("model", (*body)["model"].get<std::string>());
  }
  w.EndObject();
  FakeReply reply = FakeReply::Json(200, w.Take());
  // The body is built in full. Only the response head waits for the delay given together with
  // kDelay.
  if (fault == EmbeddingsFault::kDelay) reply.head_delay = delay;
  return reply;
}

}  // namespace orvello::testing
