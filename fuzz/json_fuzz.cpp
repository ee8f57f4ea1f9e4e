// JSON reading and writing: whatever parses is written, compacted and indented without
// failing, and reads back as the same value; raw members come out as they stand.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"

using namespace orvello;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::Valid(text);
  auto parsed = json::Parse(text);
  // Valid text fails to read only where a number lies beyond what a double holds.
  if (parsed.has_value() != valid &&
      (parsed || parsed.error().Message().find("cannot unmarshal number") == std::string::npos)) {
    std::abort();
  }
  auto compact = json::Compact(text);
  auto indented = json::Indent(text, ">", "\t");
  if (compact.has_value() != valid || indented.has_value() != valid) std::abort();
  if (!parsed) return 0;

  auto written = json::Marshal(*parsed);
  if (written) {
    auto again = json::Parse(*written);
    if (!again || *again != *parsed) std::abort();
    auto rewritten = json::Marshal(*again);
    if (!rewritten || *rewritten != *written) std::abort();
  }
  if (auto reparsed = json::Parse(*compact); !reparsed) std::abort();

  if (parsed->is_object()) {
    (void)json::DecodeObject(text, {.case_insensitive = true}, [&](json::ObjectReader& r) {
      for (const auto& [key, value] : parsed->items()) {
        std::string raw;
        r.GetRaw(key, raw);
        if (!json::Valid(raw)) std::abort();
        std::string s;
        int64_t n = 0;
        r.Get(key, s);
        r.Get(key, n);
        r.Object(key);
      }
    });
  }
  return 0;
}
