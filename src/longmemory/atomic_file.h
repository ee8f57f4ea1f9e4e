// Whole-file replacement for the memory files (DAILY file, profiles, vector index and the
// other memory indexes): a hidden temporary file beside the target, flushed to disk and renamed
// over it, so readers see the old file or the new one, never a part.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvello::longmemory {

inline constexpr mode_t kFolderMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// Creates path and its missing parents; the folders it creates get mode 0700 whatever the
// umask, folders that exist keep theirs. Errors are the file system's.
Status MakePrivateDirs(const std::string& path);

// Replaces path with data: creates the parent folder (MakePrivateDirs), writes a new
// ".<name>.tmp-<random>" beside the target (created exclusively, never through a link, mode
// set to `mode` whatever the umask), flushes it, renames it over the target and flushes the
// folder. On failure the temporary file is removed and the target is untouched. Errors are
// the file system's, unwrapped. Writers of one target need no coordination: each has its own
// temporary file, and the last rename wins.
Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode);

// The whole content of path; "" for a missing file. Errors are the file system's.
Result<std::string> ReadFileOrEmpty(const std::string& path);
// The whole content of path; nullopt for a missing file. Errors are the file system's.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Removes the file at path; a missing file is no error. Errors are the file system's.
Status RemoveFileIfExists(const std::string& path);

namespace internal {
// Test hook of crash tests: runs after each step of AtomicWriteFile and RemoveFileIfExists
// that changes the file system (temporary file created; data written and flushed; renamed;
// removed), so that a test process can end itself exactly there. Null in the product.
using FileStepHook = void (*)();
void SetFileStepHook(FileStepHook hook);
}  // namespace internal

}  // namespace orvello::longmemory
