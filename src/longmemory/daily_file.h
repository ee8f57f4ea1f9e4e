// The DAILY file as one store sees it, kept decoded between operations: the namespace's
// entries in file order and every other line (other namespaces, lines that do not decode)
// with its place among them, so a rewrite puts each line back where it stood.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "longmemory/entry.h"
#include "longmemory/file_lock.h"
#include "longmemory/lexical_index.h"

namespace orvello::longmemory::internal {

// What tells one version of a file from another.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A list that readers share without copying: Share hands out the list as it is, and the next
// change copies it first while a reader still holds it. Changes and Share need the owner's
// lock; a shared list is read without one.
template <class T>
class SharedList {
 public:
  const std::vector<T>& operator*() const { return *list_; }
  const std::vector<T>* operator->() const { return list_.get(); }
  std::vector<T>& Mutable() {
    if (list_.use_count() > 1) list_ = std::make_shared<std::vector<T>>(*list_);
    return *list_;
  }
  std::shared_ptr<const std::vector<T>> Share() const { return list_; }

 private:
  std::shared_ptr<std::vector<T>> list_ = std::make_shared<std::vector<T>>();
};

// What tells one line's bytes from another's: two 64-bit hashes and the length. Two lines with
// the same key are taken to be the same line.
struct LineKey {
  uint64_t a = 0;
  uint64_t b = 0;
  size_t size = 0;

  static LineKey Of(std::string_view line);
  friend bool operator==(const LineKey&, const LineKey&) = default;
};

// A line that is not one of the store's entries, kept byte for byte (without its line feed).
struct KeptLine {
  size_t before = 0;  // how many of the store's entries precede it
  int64_t line = 0;   // its line number, from 1
  std::string raw;
  std::string cause;  // the decode error; empty for an entry of another namespace
};

struct DailyFile {
  bool valid = false;    // holds the file as it was last read or written
  bool present = false;  // the file exists
  FileIdentity identity;
  SharedList<Entry> entries;
  std::vector<KeptLine> kept;
  std::optional<Error> error;  // what ended the last read
  int64_t lines = 0;           // physical lines read
  bool terminated = true;      // the file is empty or ends with a line feed
  std::string tail;            // the file's last bytes, to recognise a file that only grew
  // Bumped whenever an entry's text, tags or entities change other than by an append.
  uint64_t content_version = 0;
  // The key of each entry's line as it stands in the file (trimmed), while `valid`.
  std::vector<LineKey> keys;
  // After a reload of the whole file: for each entry, the index it had before the reload when
  // its line was unchanged and the entry was taken over rather than decoded again, else -1;
  // `reused_from` is the content_version before the reload. Empty after any other read.
  std::vector<int32_t> reused;
  uint64_t reused_from = 0;

  // "line %d: %v" for each kept line that did not decode, in file order.
  std::vector<std::string> Warnings() const;
};

// What a store keeps of its DAILY file between operations.
struct DailyState : DailyFile {
  LexicalIndex index;  // built by the first search
  // EntryContentHash of each entry, made by the first ShareDaily for content_version
  // `hashes_version` and extended for appended entries; `key` names that list (see DailyShare).
  SharedList<std::string> hashes;
  bool hashes_built = false;
  uint64_t hashes_version = 0;
  uint64_t key = 0;
};

// Brings `file` up to date with the file at path, reading only what was appended when the
// file merely grew. A missing file is an empty one. Entries without a namespace take `ns`.
void Refresh(const std::string& path, std::string_view ns, DailyFile& file);

// The file text: the entries in order, each kept line before the entry it preceded (lines
// kept after the last of the first `original` entries stay before the entries added since),
// one line feed after each line. Fails with "memory text is too long" for an entry whose
// line would not fit, or with the encoding error.
struct Rendered {
  std::string text;
  std::vector<int64_t> kept_lines;  // the new line number of each kept line
  std::vector<LineKey> keys;        // of each entry's line
  int64_t lines = 0;
};
Result<Rendered> Render(const DailyFile& file, size_t original, const std::vector<Entry>& entries);

// The compact JSON line of one entry (without line feed), or "memory text is too long" when
// the line and its line feed would take more than `limit` bytes.
Result<std::string> EncodeLine(const Entry& e, size_t limit);

// The identity of an open file.
Result<FileIdentity> IdentityOf(int fd, const std::string& path);

}  // namespace orvello::longmemory::internal
