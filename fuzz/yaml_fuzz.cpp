// Loading configuration text: whatever parses is laid over the default tree without failing
// the program, and a written document reads back as the same document.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/codec.h"
#include "config/config.h"
#include "config/yaml.h"

using namespace orvello;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = config::ParseYaml(text, config::YamlLimits{});
  if (!doc) return 0;
  config::Config tree = config::Default();
  (void)config::decodeYamlOnto(*doc, tree);  // a wrong type is an error, never a crash

  std::string written = config::WriteYaml(*doc);
  auto again = config::ParseYaml(written);
  if (!again) std::abort();
  if (config::WriteYaml(*again) != written) std::abort();
  return 0;
}
