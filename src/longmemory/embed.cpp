/*
 * Turns texts into unit-length vectors with one of two embedders. HashEmbedder works locally: each
 * token is hashed with SHA-256, one digest byte picks a slot, a bit of another picks the sign, and
 * the vector is then normalised. OpenAIEmbedder settles its base URL, key, organisation and
 * project headers, model and dimensions once, at construction, from its arguments and the
 * environment. Its Embed posts all texts in one JSON request to base/embeddings through Post,
 * retries transient failures, and places each returned vector by its index. Post turns a non-2xx
 * answer into an error that carries the status, the headers and the service's message, with the
 * key redacted.
 */
#include "longmemory/embed.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "longmemory/tokenize.h"
#include "net/client.h"
#include "net/reader.h"
#include "netpolicy/policy.h"
#include "provider/errors.h"
#include "provider/http.h"

namespace orvello::longmemory {
namespace {

// Retries on top of the first post, so at most three posts per Embed.
constexpr int kMaxRetries = 2;
// Read limits: 64 MiB for a successful answer, 1 MiB for an error body.
constexpr int64_t kMaxAnswerBody = 64 << 20;
constexpr int64_t kMaxErrorBody = 1 << 20;

// A failed HTTP status of the embeddings endpoint; tells the retry rules the status and the
// Retry-After of the answer.
class StatusError final : public ErrorDetail,
                          public provider::APIErrorFields,
                          public provider::ResponseCarrier {
 public:
  int status = 0;
  std::string message;
  net::Headers header;
  int StatusCode() const override { return status; }
  std::string_view Code() const override { return {}; }
  std::string_view Type() const override { return {}; }
  std::string_view Message() const override { return message; }
  const net::Headers* ResponseHeader() const override { return &header; }
};

// An injected lookup_env replaces the process environment; an empty value counts as unset, so an
// empty OPENAI_BASE_URL falls back to the default base.
std::optional<std::string> LookupEnv(const OpenAIEmbedderOptions& options, std::string_view name) {
  std::optional<std::string> value;
  if (options.lookup_env) {
    value = options.lookup_env(name);
  } else if (const char* v = std::getenv(std::string(name).c_str())) {
    value = std::string(v);
  }
  if (value && value->empty()) value.reset();
  return value;
}

// An unparseable URL yields "", which never equals an origin, so such a base never receives the
// environment's key.
std::string OriginOf(std::string_view url) {
  Result<net::URL> parsed = net::URL::Parse(text::TrimSpace(url));
  return parsed ? parsed->Origin() : std::string();
}

}  // namespace

// Divides by the Euclidean length: {3, 4} becomes {0.6, 0.8}. An all-zero or empty vector is
// returned unchanged.
void NormalizeVector(Vector& v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  const double length = std::sqrt(sum);
  if (length == 0) return;
  for (double& x : v) x /= length;
}

// ---------------------------------------------------------------------------------------
// HashEmbedder

HashEmbedder::HashEmbedder(std::string model, int dimensions)
    : model_(std::move(model)), dimensions_(dimensions) {}

int HashEmbedder::Dimensions() const {
  return dimensions_ > 0 ? dimensions_ : kHashEmbedderDimensions;
}

std::string HashEmbedder::Model() const {
  return model_.empty() ? std::string(kHashEmbedderModel) : model_;
}

Result<std::vector<Vector>> HashEmbedder::Embed(const ContextPtr& ctx,
                                                const std::vector<std::string>& texts) {
  // The context is checked once, before any text is embedded.
  if (auto err = ctx->Err()) return Fail(*err);
  const size_t n = static_cast<size_t>(Dimensions());
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    Vector v(n, 0.0);
    // Repeated tokens add again, tokens in the same slot with opposite signs cancel, and a text
    // with no tokens stays all zero.
    ForEachToken(t, [&](std::string_view token) {
      const std::string digest = Sha256(token);
      // n is at least 1, because Dimensions never returns less than the positive default.
      const size_t slot = static_cast<unsigned char>(digest[0]) % n;
      v[slot] += (static_cast<unsigned char>(digest[1]) & 1) ? -1.0 : 1.0;
    });
    NormalizeVector(v);
    out.push_back(std::move(v));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// OpenAIEmbedder

OpenAIEmbedder::OpenAIEmbedder(std::string_view api_base, std::string_view api_key,
                               std::string_view model, int dimensions,
                               OpenAIEmbedderOptions options)
    : options_(std::move(options)) {
  const std::optional<std::string> env_base = LookupEnv(options_, "OPENAI_BASE_URL");
  base_ = std::string(text::TrimSpace(api_base));
  // Order of precedence: an explicit api_base, then OPENAI_BASE_URL, then the default base.
  if (base_.empty()) base_ = env_base.value_or(std::string(kDefaultEmbeddingBase));
  key_ = std::string(text::TrimSpace(api_key));
  if (key_.empty()) {
    // The environment's key belongs to the environment's endpoint (or the public one).
    const std::string origin = OriginOf(base_);
    // Example: an explicit api_base on another host with no api_key sends no Authorization header
    // at all, rather than the environment's key.
    const bool own_origin = !origin.empty() && (origin == OriginOf(kDefaultEmbeddingBase) ||
                                                (env_base && origin == OriginOf(*env_base)));
    if (own_origin) key_ = LookupEnv(options_, "OPENAI_API_KEY").value_or("");
  }
  if (auto org = LookupEnv(options_, "OPENAI_ORG_ID"))
    headers_.emplace_back("OpenAI-Organization", *org);
  if (auto project = LookupEnv(options_, "OPENAI_PROJECT_ID")) {
    headers_.emplace_back("OpenAI-Project", *project);
  }
  model_ = std::string(text::TrimSpace(model));
  if (model_.empty()) model_ = std::string(kOpenAIEmbeddingModel);
  // Zero or negative dimensions take the model default.
  dimensions_ = dimensions > 0 ? dimensions : kOpenAIEmbeddingDimensions;
  client_ = provider::NewHTTPClient({.allow_local_endpoints = options_.allow_local_endpoints});
}

OpenAIEmbedder::~OpenAIEmbedder() = default;

std::shared_ptr<OpenAIEmbedder> NewOpenAIEmbedder(std::string_view api_base,
                                                  std::string_view api_key, std::string_view model,
                                                  int dimensions, OpenAIEmbedderOptions options) {
  return std::make_shared<OpenAIEmbedder>(api_base, api_key, model, dimensions, std::move(options));
}

Result<std::string> OpenAIEmbedder::Post(const ContextPtr& ctx, const std::string& body) {
  std::string base = base_;
  if (!base.ends_with('/')) base.push_back('/');
  // The base is checked against the network policy on every call, with local endpoints allowed
  // only when the options say so.
  Result<net::URL> checked = netpolicy::ValidateHTTPURL(base, options_.allow_local_endpoints);
  if (!checked) return Fail(checked.error());
  Result<net::URL> url = checked->Resolve("embeddings");
  if (!url) return Fail(url.error());

  net::Request req;
  req.method = "POST";
  req.url = std::move(*url);
  req.body = body;
  req.redirect.mode = net::RedirectMode::kNone;  // the key stays with this origin
  req.decompress = true;
  for (const auto& [name, value] : headers_) req.headers.Set(name, value);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  req.headers.Set("User-Agent", "orvello/1.0");
  if (!key_.empty()) req.headers.Set("Authorization", "Bearer " + key_);

  Result<std::unique_ptr<net::Response>> resp = client_->Stream(ctx, std::move(req));
  if (!resp) return Fail(resp.error());  // transport errors carry the address, never the key
  net::Response& r = **resp;
  // Any status outside 200 to 299 is an error. Its body is read for an "error" given as a string
  // or as an object with a message; an unreadable or unparsable body leaves the message empty.
  if (r.Status() < 200 || r.Status() > 299) {
    Result<std::string> raw = net::ReadAll(r, kMaxErrorBody);
    r.Close();
    auto detail = std::make_shared<StatusError>();
    detail->status = r.Status();
    detail->header = r.Header();
    if (raw) {
      if (Result<nlohmann::json> parsed = json::Parse(*raw);
          parsed && parsed->is_object() && parsed->contains("error")) {
        const nlohmann::json& e = (*parsed)["error"];
        if (e.is_string()) detail->message = e.get<std::string>();
        if (e.is_object() && e.contains("message") && e["message"].is_string()) {
          detail->message = e["message"].get<std::string>();
        }
      }
    }
    // The text is built as "POST <quoted redacted URL>: <status>", then the reason phrase when
    // known, then ": <message>" when present.
    std::string text =
        "POST " + text::Quote(r.FinalURL().Redacted()) + ": " + std::to_string(detail->status);
    if (std::string_view phrase = provider::StatusText(detail->status); !phrase.empty()) {
      text.append(" ").append(phrase);
    }
    if (!detail->message.empty()) text += ": " + detail->message;
    // The key is redacted from the whole text, message included, before it goes into the error.
    return Fail(Error(provider::RedactKey(std::move(text), key_)).WithDetail(std::move(detail)));
  }
  Result<std::string> answer = net::ReadAll(r, kMaxAnswerBody);
  r.Close();
  if (!answer) return Fail(answer.error());
  return answer;
}

Result<std::vector<Vector>> OpenAIEmbedder::Embed(const ContextPtr& ctx,
                                                  const std::vector<std::string>& texts) {
  // An empty input list makes no request.
  if (texts.empty()) return std::vector<Vector>{};
  if (auto err = ctx->Err()) return Fail(*err);
  // A single timeout spans all attempts and the waits between them; Release cancels it on every
  // return path.
  auto [call, cancel] = WithTimeout(ctx, options_.timeout);
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  json::Writer w;
  w.BeginObject().Field("input", texts).Field("model", model_);
  // The dimensions field is sent only for model names starting with text-embedding-3.
  if (model_.starts_with("text-embedding-3")) w.Field("dimensions", dimensions_);
  w.EndObject();
  Result<std::string> body = w.Finish();
  if (!body) return Fail(Wrap(body.error(), "embedding request failed"));

  const provider::RetryConfig retry = provider::NormalizeRetryConfig(
      {kMaxRetries, std::chrono::milliseconds(500), std::chrono::seconds(5)});
  Result<std::string> answer = Fail("no attempt");
  // The loop stops on success, after attempt 2, or on a non-retryable error. The wait comes from
  // the error, which can carry Retry-After, and a failed wait ends the loop with the last error.
  for (int attempt = 0;; ++attempt) {
    answer = Post(call, *body);
    if (answer || attempt >= kMaxRetries || !provider::IsRetryableError(answer.error())) break;
    const Duration wait = provider::RetryDelay(retry, attempt, answer.error());
    Status waited = options_.sleep ? options_.sleep(call, wait) : provider::SleepRetry(call, wait);
    if (!waited) break;
  }
  if (!answer) return Fail(Wrap(answer.error(), "embedding request failed"));

  Result<nlohmann::json> parsed = json::Parse(*answer);
  if (!parsed) return Fail(Wrap(parsed.error(), "embedding request failed"));
  const nlohmann::json* data = nullptr;
  if (parsed->is_object()) {
    auto it = parsed->find("data");
    if (it != parsed->end() && it->is_array()) data = &*it;
  }
  // A missing data array, or one whose length differs from the input count, is rejected before any
  // vector is read.
  if (data == nullptr || data->size() != texts.size()) {
    return Fail(std::string(kErrEmbeddingCount));
  }
  std::vector<Vector> out(texts.size());
  // Vectors are placed by their index field, not by their position in the array; a missing or
  // out-of-range index fails the whole call.
  for (const nlohmann::json& item : *data) {
    int64_t index = -1;
    if (item.is_object() && item.contains("index") && item["index"].is_number_integer()) {
      index = item["index"].get<int64_t>();
    }
    if (index < 0 || index >= static_cast<int64_t>(texts.size())) {
      return Fail(std::string(kErrEmbeddingIndex));
    }
    Vector v;
    if (auto it = item.find("embedding"); it != item.end() && it->is_array()) {
      v.reserve(it->size());
      for (const nlohmann::json& x : *it) {
        // Non-numeric entries are skipped, so the vector may come out shorter than the dimensions
        // requested.
        if (x.is_number()) v.push_back(x.get<double>());
      }
    }
    NormalizeVector(v);
    out[static_cast<size_t>(index)] = std::move(v);
  }
  // A duplicate index leaves another slot empty: two items with index 0 for two texts fail as
  // missing the vector for input 1, as does an empty embedding array.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].empty())
      return Fail("embedding response missing vector for input " + std::to_string(i));
  }
  return out;
}

}  // namespace orvello::longmemory
