// The list of desktop sessions, kept in <tape directory>/sessions.json beside the session
// tapes <session id>.jsonl. When the file is missing, empty or damaged, the list is rebuilt
// from the tapes in the folder.
//
// The in-memory list is the truth; every change rewrites the whole file (0600, folder 0700,
// through "<file>.tmp" and a rename). Reads return copies.
//
// Error texts: "tape dir is required", "workspace is required", "session %q already exists",
// "session %q not found", "title is required", "invalid session id %q", "remove tape file: …",
// "read sessions sidecar: …", "parse sessions sidecar: …; backup corrupt sidecar: …",
// "rebuild sessions sidecar after parse failure: …", "create tape dir: …",
// "marshal sessions sidecar: …", "write sessions sidecar: …".
//
// Thread safety: thread-safe (one mutex over the whole registry, held across file writes and
// the tape loads of Rebuild).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tape/tape.h"

namespace orvello::session {

struct RegistryEntry {
  std::string id;
  std::string title;
  std::string workspace;
  std::string chat_id;
  Time last_activity;
  int64_t message_count = 0;
  friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

struct Summary {
  std::string id;
  std::string title;
  std::string workspace;
  Time last_activity;
  int64_t message_count = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// True for exactly "", "New chat" and "New session".
bool NeedsAutoTitle(std::string_view title);

// Whether id can name a tape file in the tape folder: not empty, not "." or "..", no "/",
// "\" or NUL. Entries with other ids are dropped when the file is loaded.
bool ValidSessionID(std::string_view id);

class Registry {
 public:
  // Loads <tape_dir>/sessions.json; a damaged file is backed up and rebuilt from the tapes.
  static Result<std::shared_ptr<Registry>> New(const std::string& tape_dir);

  const std::string& TapeDir() const { return tape_dir_; }
  std::string LastWorkspace() const;
  Status SetLastWorkspace(const std::string& workspace);

  std::vector<Summary> List() const;
  std::optional<RegistryEntry> Get(const std::string& id) const;

  // A new session "desktop" of the workspace (made absolute and cleaned) with a random chat
  // id, appended at the end; the workspace becomes the last workspace.
  Result<Summary> Create(const std::string& workspace, const std::string& title);
  // Removes the entry and its tape file (a missing tape is fine).
  Status Delete(const std::string& id);
  Status SetWorkspace(const std::string& id, const std::string& workspace);
  Status Rename(const std::string& id, const std::string& title);
  // Last activity = now; a count of 0 or more replaces the message count.
  Status Touch(const std::string& id, int64_t message_count);
  // Appends a "Recovered" entry for every tape of the folder that is not listed yet.
  Status Rebuild(tape::TapeStore& store, const std::string& workspace);

  explicit Registry(std::string tape_dir);

 private:
  Status Load();
  Status SaveLocked();
  Status RebuildLocked(tape::TapeStore& store, const std::string& abs_workspace,
                       const std::vector<std::string>& names);

  const std::string tape_dir_;
  const std::string path_;
  mutable std::mutex mu_;
  std::string last_workspace_;           // guarded by mu_
  std::vector<RegistryEntry> sessions_;  // guarded by mu_
  // Whether the content had a sessions array (written [] when empty, else null).
  bool had_array_ = false;  // guarded by mu_
};

}  // namespace orvello::session
