// The OpenAI-compatible stream: any event-stream body gives chunks and then an end or an
// error, and an error text never holds the key.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/reader.h"
#include "provider/openai/openai.h"
#include "stream_support.h"

using namespace orvello;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kKey = "sk-fuzz-key-0123456789";
  std::string body(reinterpret_cast<const char*>(data), size);
  if (body.find(kKey) != std::string::npos) return 0;
  fuzz::DrainStream(provider::openai::NewEventStream(
                        std::make_unique<net::StringReader>(std::move(body)), kKey, "model"),
                    kKey);
  return 0;
}
