// The shell classifier: any command text gets a class, and the Linux rules only ever raise the
// base class, never lower it; the summary stays valid UTF-8 for valid input and within its
// size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "trustpolicy/trustpolicy.h"

using namespace orvello;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view command(reinterpret_cast<const char*>(data), size);
  const std::string base = trustpolicy::classifyShellCommand(command);
  const std::string raised = trustpolicy::shellCommandClass(command, [] { return true; });
  const std::string plain = trustpolicy::shellCommandClass(command);
  if (raised != base && raised != "shell_write") std::abort();
  if (plain != base && plain != "shell_write") std::abort();
  if ((base == "shell_read" || base == "network") && base != raised && raised != "shell_write") {
    std::abort();
  }
  (void)trustpolicy::hasHighRiskShellSyntax(command);
  std::string summary = trustpolicy::shellCommandSummary(command, "");
  if (summary.size() > 80) std::abort();
  if (text::ValidUTF8(command) && !text::ValidUTF8(summary)) std::abort();
  return 0;
}
