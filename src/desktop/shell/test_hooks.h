// What `--test-hooks` turns on, for end-to-end tests of the program: folder and file pickers
// answer from a script instead of a dialog, and opening an address or setting the clipboard is
// recorded instead of done. Browser mode reaches them over HTTP (see shell.h); a test running
// the shell in its own process holds the object directly.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvello::desktop::shell {

// What a window snapshot showed.
struct SnapshotInfo {
  int width = 0;
  int height = 0;
  // Pixels whose colour differs from the top-left pixel's.
  size_t pixels_unlike_corner = 0;
};

// Thread safety: thread-safe.
class TestHooks {
 public:
  // The answer of a picker when nothing is scripted.
  static constexpr std::string_view kNoScriptedAnswer = "test hooks: no scripted picker answer";

  // Each answer is used once, in order. "" (a folder) or an empty list (files) is a cancel.
  void ScriptDirectory(std::string answer);
  void ScriptFiles(std::vector<std::string> answer);
  Result<std::string> NextDirectory();
  Result<std::vector<std::string>> NextFiles();

  void RecordOpenURL(std::string url);
  void RecordClipboard(std::string text);
  std::vector<std::string> OpenedURLs() const;
  std::vector<std::string> ClipboardTexts() const;

  // The window backend installs how a snapshot is taken (PNG written to png_path when not
  // empty); without a window there is none.
  using Snapshotter = std::function<Result<SnapshotInfo>(const std::string& png_path)>;
  void SetSnapshotter(Snapshotter fn);
  Result<SnapshotInfo> Snapshot(const std::string& png_path);

 private:
  mutable std::mutex mu_;
  std::deque<std::string> directories_;            // guarded by mu_
  std::deque<std::vector<std::string>> files_;     // guarded by mu_
  std::vector<std::string> opened_;                // guarded by mu_
  std::vector<std::string> clipboard_;             // guarded by mu_
  Snapshotter snapshotter_;                        // guarded by mu_
};

}  // namespace orvello::desktop::shell
