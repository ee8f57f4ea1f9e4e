// Common rules for the program's own files: owner-only folders and files, whole-file
// replacement through "<target>.tmp" and a rename, and tolerant reading of JSON-lines files.
//
// Every helper answers kEmptyPath for an empty path or folder. Other failures carry the
// file-system error (see base/syserr.h) as their cause.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/syserr.h"

namespace orvello::storage {

inline constexpr Sentinel kEmptyPath{"storage: empty path"};
// A JSON-lines line (without its line feed) of 4 MiB or more.
inline constexpr Sentinel kLineTooLong{"storage: line too long"};

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates dir and every missing parent with mode 0700 (less the umask). Folders that exist
// already, dir included, keep their modes.
Status EnsurePrivateDir(const std::string& dir);

// Writes data to path, creating the file with mode (less the umask) or truncating an existing
// one, whose mode stays. Errors are the file system's, unwrapped.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
Status WriteFilePrivate(const std::string& path, std::string_view data);

// Replaces path as a whole: the data goes to "<path>.tmp", which is flushed to disk and renamed
// over path; then the folder is flushed so the rename survives a crash. A stale temporary file
// is removed first and the new one created exclusively without following links, so a link
// planted at the temporary name never redirects the write, and the file always gets mode (less
// the umask). The folder must exist. Errors: "storage: write tmp <path>: <cause>" and
// "storage: rename <path>: <cause>"; no temporary file is left behind on failure. Writers of one
// target share the temporary name, so the caller serialises them.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Status WriteFileAtomicPrivate(const std::string& path, std::string_view data);

// A name beside `name` that no one else uses: ".<name>.<12 random hex digits><extension>",
// with `name` cut so that the whole stays within 255 bytes. The extension is short (".tmp").
std::string UniqueTempName(std::string_view name, std::string_view extension = ".tmp");

// Replaces the entry `name` of a folder that is not the program's own (a workspace folder),
// given as an open descriptor, the way WriteFileAtomic does, with three differences: the
// temporary file gets a unique name (".<name>.<random>.tmp", created exclusively), so no file
// of the folder's owner is ever touched; the rename is made relative to dir_fd, so the folder
// being swapped for a link after it was opened cannot redirect the write; and an existing
// regular file keeps its permission bits (a new one gets mode, less the umask). `shown` is the
// entry's path for error texts: "storage: write tmp <shown>: <cause>" and
// "storage: rename <shown>: <cause>". No temporary file is left behind on failure. Writers of
// one target need no serialising; the last rename wins.
Status ReplaceFileAt(int dir_fd, const std::string& name, std::string_view data, mode_t mode,
                     const std::string& shown);

// One line of a JSON-lines file that did not parse.
struct RecoveryWarning {
  std::string path;
  int64_t line = 0;  // counting from 1, blank lines included
  std::string message;

  friend bool operator==(const RecoveryWarning&, const RecoveryWarning&) = default;
};

void WriteJson(json::Writer& w, const RecoveryWarning& v);
void ReadJson(json::ObjectReader& r, RecoveryWarning& out);

template <class T>
struct RecoveryResult {
  std::vector<T> values;
  std::vector<RecoveryWarning> warnings;
};

// "values" is null when nothing was read; "warnings" is left out when empty.
template <class T>
void WriteJson(json::Writer& w, const RecoveryResult<T>& v) {
  w.BeginObject().Key("values");
  if (v.values.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const T& value : v.values) WriteJson(w, value);
    w.EndArray();
  }
  if (!v.warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const RecoveryWarning& warning : v.warnings) WriteJson(w, warning);
    w.EndArray();
  }
  w.EndObject();
}

template <class T>
void ReadJson(json::ObjectReader& r, RecoveryResult<T>& out) {
  r.ForEach("values", [&out](json::ObjectReader& item) {
    T value{};
    ReadJson(item, value);
    out.values.push_back(std::move(value));
  });
  r.ForEach("warnings", [&out](json::ObjectReader& item) {
    RecoveryWarning warning;
    ReadJson(item, warning);
    out.warnings.push_back(std::move(warning));
  });
}

namespace internal {
// Hands each non-blank line, trimmed, to parse; a line parse rejects becomes a warning.
Status ScanJSONLines(const ContextPtr& ctx, const std::string& path,
                     const std::function<Status(std::string_view line)>& parse,
                     std::vector<RecoveryWarning>& warnings);
}  // namespace internal

// Reads one record of type T (decoded with its ReadJson) per line. A missing file is an empty
// result without error. Lines that do not parse become warnings and the read goes on. A
// cancelled context, a read failure or a line of 4 MiB or more ends the read with that error,
// and the records and warnings gathered until then are returned with it.
template <class T>
std::pair<RecoveryResult<T>, Status> ReadJSONLinesWithRecovery(const ContextPtr& ctx,
                                                               const std::string& path) {
  RecoveryResult<T> result;
  Status status = internal::ScanJSONLines(
      ctx, path,
      [&result](std::string_view line) -> Status {
        T value{};
        if (Status st = json::DecodeInto(line, value); !st) return st;
        result.values.push_back(std::move(value));
        return Ok();
      },
      result.warnings);
  return {std::move(result), std::move(status)};
}

}  // namespace orvello::storage
