/*
 * Makes random prefixed ids and holds the fixed list of the six verification tool names.
 */
#include "verify/verify.h"

#include "base/hash.h"
#include "base/ids.h"

namespace orvello::verify {

std::string RandomIDGenerator::New(std::string_view prefix) {
  auto bytes = RandomBytes(6);
  // Without random bytes every id for this prefix is the same, prefix_unknown.
  if (!bytes) return std::string(prefix) + "_unknown";
  // Six random bytes hex-encode to 12 characters after the underscore.
  return std::string(prefix) + "_" + HexEncode(*bytes);
}

const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string> kNames = {
      "verify",           "create_verify_case",          "run_verify_case", "list_verify_cases",
      "read_verify_case", "read_verify_artifact_excerpt"};
  return kNames;
}

}  // namespace orvello::verify
