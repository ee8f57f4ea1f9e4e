// The apply_patch parser and hunk matcher: any patch text, tried without writing (dry_run) on
// a small workspace, gives an answer and changes nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/context.h"
#include "tools/builtin/apply_patch.h"

using namespace orvello;

namespace {

// In memory where there is such a folder: a tape append flushes to disk, which is slow.
std::filesystem::path TempParent() {
  return ::access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
}

struct Workspace {
  Workspace() {
    std::string tmpl = (TempParent() / "orvello-patch-fuzz-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/src");
    std::ofstream(root + "/a.txt") << "alpha\nbeta\n\ngamma\n";
    std::ofstream(root + "/src/main.go") << "package main\n\nfunc main() {\n}\n";
  }
  std::string Snapshot() const {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      all += e.path().string() + "\n";
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
    }
    return all;
  }
  std::string root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Workspace ws;
  static const std::string before = ws.Snapshot();
  std::string patch(reinterpret_cast<const char*>(data), size);
  nlohmann::json args = {{"patch", patch}, {"dry_run", true}};
  tools::builtin::ApplyPatchTool tool(ws.root);
  tools::RunResult r =
      tool.Run(Background(), args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (r.text.empty()) std::abort();
  (void)tool.Classify(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (ws.Snapshot() != before) std::abort();
  return 0;
}
