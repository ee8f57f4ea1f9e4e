/*
 * Holds the picker answers scripted for tests and records the URL opens and clipboard texts that
 * were asked for, all behind one mutex. Answers are consumed first in, first out. Snapshot copies
 * the installed snapshotter under the lock and calls it outside the lock, so a slow snapshot does
 * not block the other methods and a snapshotter may call back into TestHooks without deadlocking.
 */
#include "desktop/shell/test_hooks.h"

#include <utility>

namespace orvello::desktop::shell {

void TestHooks::ScriptDirectory(std::string answer) {
  std::lock_guard lock(mu_);
  directories_.push_back(std::move(answer));
}

void TestHooks::ScriptFiles(std::vector<std::string> answer) {
  std::lock_guard lock(mu_);
  files_.push_back(std::move(answer));
}

// When no answer is scripted, the result is kNoScriptedAnswer, not a cancel. A cancel is only a
// scripted "".
Result<std::string> TestHooks::NextDirectory() {
  std::lock_guard lock(mu_);
  if (directories_.empty()) return Fail(std::string(kNoScriptedAnswer));
  std::string out = std::move(directories_.front());
  directories_.pop_front();
  return out;
}

Result<std::vector<std::string>> TestHooks::NextFiles() {
  std::lock_guard lock(mu_);
  if (files_.empty()) return Fail(std::string(kNoScriptedAnswer));
  // The answer is moved out before pop_front destroys the front element.
  std::vector<std::string> out = std::move(files_.front());
  files_.pop_front();
  return out;
}

void TestHooks::RecordOpenURL(std::string url) {
  std::lock_guard lock(mu_);
  opened_.push_back(std::move(url));
}

void TestHooks::RecordClipboard(std::string text) {
  std::lock_guard lock(mu_);
  clipboard_.push_back(std::move(text));
}

std::vector<std::string> TestHooks::OpenedURLs() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers read it without holding the lock.
  return opened_;
}

std::vector<std::string> TestHooks::ClipboardTexts() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}

void TestHooks::SetSnapshotter(Snapshotter fn) {
  std::lock_guard lock(mu_);
  snapshotter_ = std::move(fn);
}

Result<SnapshotInfo> TestHooks::Snapshot(const std::string& png_path) {
  Snapshotter fn;
  {
    std::lock_guard lock(mu_);
    fn = snapshotter_;
  }
  if (!fn) return Fail("test hooks: no window to take a snapshot of");
  return fn(png_path);
}

}  // namespace orvello::desktop::shell
