// A fake OpenAI-compatible embeddings endpoint for tests, on FakeServer: POST <base>/embeddings
// answers one deterministic vector per input (VectorFor, with the request's "dimensions", else
// 8 components), and can be told to answer wrongly.
//
//   FakeEmbeddingsServer fake;
//   fake.SetFault(EmbeddingsFault::kFailOnce);   // 500, then answers
//   ... point the embedder at fake.BaseURL() with local endpoints allowed ...
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.h"

namespace orvello::testing {

enum class EmbeddingsFault {
  kNone,
  kCountMismatch,    // one embedding fewer than inputs
  kIndexOutOfRange,  // the last embedding carries index = number of inputs
  kDuplicateIndex,   // every embedding carries index 0
  kFailOnce,         // the next request gets 500, later ones are answered
  kDelay,            // the answer comes after the configured delay
};

class FakeEmbeddingsServer {
 public:
  FakeEmbeddingsServer();

  // "http://127.0.0.1:<port>/v1"
  std::string BaseURL() const;

  void SetFault(EmbeddingsFault fault, std::chrono::milliseconds delay = {});

  // Requests that reached <base>/embeddings, in order (headers and bodies).
  std::vector<RecordedRequest> Requests() const;
  FakeServer& Server() { return server_; }

  // The vector answered for a text (not normalised): components in [-1, 1) from a hash of the
  // text and the position.
  static std::vector<double> VectorFor(std::string_view text, size_t dimensions);

 private:
  FakeReply Answer(const RecordedRequest& req);

  mutable std::mutex mu_;
  EmbeddingsFault fault_ = EmbeddingsFault::kNone;  // guarded by mu_
  std::chrono::milliseconds delay_{0};             // guarded by mu_
  FakeServer server_;  // last: stops before the state goes
};

}  // namespace orvello::testing
