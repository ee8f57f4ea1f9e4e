// Embedders: turn memory texts into unit vectors for the vector index. HashEmbedder hashes the
// tokens locally (no network); OpenAIEmbedder calls an OpenAI-compatible embeddings API.
//
// Thread safety: both are thread-safe; the OpenAI client is shared by all calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace orvello::net {
class Client;
}

namespace orvello::longmemory {

using Vector = std::vector<double>;

inline constexpr std::string_view kHashEmbedderModel = "local-hash-v1";
inline constexpr int kHashEmbedderDimensions = 64;
inline constexpr std::string_view kOpenAIEmbeddingModel = "text-embedding-3-small";
inline constexpr int kOpenAIEmbeddingDimensions = 1536;
inline constexpr std::string_view kDefaultEmbeddingBase = "https://api.openai.com/v1";

inline constexpr std::string_view kErrEmbedderNotConfigured = "openai embedder is not configured";
inline constexpr std::string_view kErrEmbeddingCount = "embedding response count mismatch";
inline constexpr std::string_view kErrEmbeddingIndex = "embedding response index out of range";

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual int Dimensions() const = 0;
  // One vector per text, in the order of the texts.
  virtual Result<std::vector<Vector>> Embed(const ContextPtr& ctx,
                                            const std::vector<std::string>& texts) = 0;
  // The model name recorded with each vector.
  virtual std::string Model() const = 0;
};

// Divides every component by the vector's length, unless that is 0.
void NormalizeVector(Vector& v);

// For each token of Tokenize(text) (repeats counted): SHA-256 of the token; component
// digest[0] mod n gets −1 when the lowest bit of digest[1] is set, else +1; then normalised.
// A text without tokens gives n zeros.
class HashEmbedder final : public Embedder {
 public:
  // model "" → "local-hash-v1"; dimensions < 1 → 64.
  explicit HashEmbedder(std::string model = {}, int dimensions = 0);
  int Dimensions() const override;
  Result<std::vector<Vector>> Embed(const ContextPtr& ctx,
                                    const std::vector<std::string>& texts) override;
  std::string Model() const override;

 private:
  std::string model_;
  int dimensions_;
};

struct OpenAIEmbedderOptions {
  // Environment lookup (OPENAI_API_KEY, OPENAI_BASE_URL, OPENAI_ORG_ID, OPENAI_PROJECT_ID);
  // absent reads the process environment. An empty value counts as unset.
  std::function<std::optional<std::string>(std::string_view name)> lookup_env;
  // Whether the API base may be a local or private address.
  bool allow_local_endpoints = false;
  // The whole call, retries included.
  Duration timeout = std::chrono::seconds(30);
  // The wait between tries; absent waits for real.
  std::function<Status(const ContextPtr& ctx, Duration d)> sleep;
};

// POSTs all texts of one call in one request to <base>/embeddings ({"input": [...], "model":
// ..., "dimensions" only for "text-embedding-3*" models}), trying again at most twice after a
// transport failure, 429 or 5xx, within the time-out. Never follows redirects; answers are
// read up to 64 MiB.
//
// The API base is the trimmed `api_base`, else OPENAI_BASE_URL, else kDefaultEmbeddingBase.
// The bearer key is the trimmed `api_key`; without one, OPENAI_API_KEY, but only when the API
// base has the origin of OPENAI_BASE_URL or of kDefaultEmbeddingBase: the environment's key is
// never sent to another configured endpoint.
//
// Errors: "embedding request failed: %w", "embedding response count mismatch", "embedding
// response index out of range", "embedding response missing vector for input %d".
class OpenAIEmbedder final : public Embedder {
 public:
  OpenAIEmbedder(std::string_view api_base, std::string_view api_key, std::string_view model,
                 int dimensions, OpenAIEmbedderOptions options = {});
  ~OpenAIEmbedder() override;

  int Dimensions() const override { return dimensions_; }
  Result<std::vector<Vector>> Embed(const ContextPtr& ctx,
                                    const std::vector<std::string>& texts) override;
  std::string Model() const override { return model_; }

 private:
  Result<std::string> Post(const ContextPtr& ctx, const std::string& body);

  std::string base_;
  std::string key_;
  std::string model_;
  int dimensions_;
  std::vector<std::pair<std::string, std::string>> headers_;
  OpenAIEmbedderOptions options_;
  std::shared_ptr<net::Client> client_;
};

std::shared_ptr<OpenAIEmbedder> NewOpenAIEmbedder(std::string_view api_base,
                                                  std::string_view api_key, std::string_view model,
                                                  int dimensions,
                                                  OpenAIEmbedderOptions options = {});

}  // namespace orvello::longmemory
