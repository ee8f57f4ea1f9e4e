// Server-sent events: any byte stream, arriving in pieces of any size, gives events within the
// caps or an error, never more.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/reader.h"
#include "net/sse.h"

using namespace orvello;

namespace {

// Hands out the data in pieces whose sizes the input chooses.
class PieceReader final : public net::Reader {
 public:
  PieceReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(char* dst, size_t n) override {
    if (pos_ >= data_.size()) return Fail(kEndOfStream);
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  net::SSEOptions options;
  options.max_event_bytes = 256;
  options.deliver_unterminated = (data[0] & 0x80) != 0;
  PieceReader src(body, piece);
  net::SSEReader reader(src, options);
  for (int i = 0; i < 10000; ++i) {
    auto ev = reader.Next();
    if (!ev) break;
    if (ev->data.size() > options.max_event_bytes) std::abort();
    if (ev->retry && ev->retry->count() < 0) std::abort();
  }
  if (reader.Retry() && reader.Retry()->count() < 0) std::abort();
  return 0;
}
