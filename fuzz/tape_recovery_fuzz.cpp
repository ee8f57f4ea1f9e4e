// Tape recovery: any file content loads (damaged lines become warnings), and an entry
// appended afterwards is always read back, whatever the file ended with.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "tape/jsonl/store.h"
#include "tape/tape.h"

using namespace orvello;

namespace {

// In memory where there is such a folder: a tape append flushes to disk, which is slow.
std::filesystem::path TempParent() {
  return ::access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
}

const std::string& Folder() {
  static const std::string dir = [] {
    std::string tmpl = (TempParent() / "orvello-tape-fuzz-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/s.jsonl";
  {
    UniqueFd fd(OpenRetry(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.Valid()) std::abort();
    if (WriteAll(fd.Get(), std::string_view(reinterpret_cast<const char*>(data), size)) != 0) {
      std::abort();
    }
  }
  tape::jsonl::Store store(Folder());
  auto [before, status] = store.LoadWithRecovery(Background(), "s");
  if (!status) return 0;  // a line of 4 MiB or more: the load stops there by design
  auto entry = tape::NewAnchorEntry("fuzz", std::nullopt);
  if (!entry || !store.Append(Background(), "s", *entry)) std::abort();
  auto [after, again] = store.LoadWithRecovery(Background(), "s");
  if (!again) std::abort();
  // Only the damaged last line (if any) is lost; the new entry is the last one read.
  if (after.values.size() != before.values.size() + 1) std::abort();
  if (after.values.back().kind != entry->kind) std::abort();
  return 0;
}
