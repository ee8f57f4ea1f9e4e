#include "longmemory/daily_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bits/hash_bytes.h>

#include <cerrno>
#include <unordered_map>

#include "base/fd.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "longmemory/atomic_file.h"
#include "longmemory/store.h"

namespace orvello::longmemory::internal {
namespace {

constexpr size_t kTailBytes = 64;

Status ReadRange(int fd, const std::string& path, off_t offset, size_t n, std::string& out) {
  int err = 0;
  // The buffer is written by the reads only: no need to clear it first.
  out.resize_and_overwrite(n, [&](char* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t got = ::pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
      if (got < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  });
  if (err != 0) return Fail(PathError("read", path, err));
  return Ok();
}

// The entries of the file as it was before a reload, to take over for unchanged lines. The new
// list is built in the old one's storage: entry i of the new list goes to place i, so a file
// whose lines mostly stayed where they were costs no copy.
struct Reuse {
  std::vector<Entry> entries;
  size_t produced = 0;         // entries of the new list so far, in entries[0, produced)
  std::vector<uint8_t> gone;   // the old entry at that place was taken or overwritten
  std::vector<uint32_t> next;  // the next entry with the same line, or kNone
  struct KeyHash {
    size_t operator()(const LineKey& k) const { return static_cast<size_t>(k.a); }
  };
  std::unordered_map<LineKey, uint32_t, KeyHash> first;  // the first unused entry of a line
  uint64_t version = 0;
  static constexpr uint32_t kNone = UINT32_MAX;

  Reuse(std::vector<Entry> old, const std::vector<LineKey>& keys, uint64_t from_version)
      : entries(std::move(old)),
        gone(entries.size(), 0),
        next(entries.size(), kNone),
        version(from_version) {
    first.reserve(entries.size());
    for (size_t i = entries.size(); i-- > 0;) {
      auto [it, added] = first.try_emplace(keys[i], static_cast<uint32_t>(i));
      if (!added) {
        next[i] = it->second;
        it->second = static_cast<uint32_t>(i);
      }
    }
  }
  // The index of an unused old entry with this line, taken; kNone when there is none. Every
  // place before `produced` is gone, so the index is `produced` or later.
  uint32_t Take(const LineKey& key) {
    auto it = first.find(key);
    if (it == first.end()) return kNone;
    uint32_t i = it->second;
    while (i != kNone && gone[i]) i = next[i];
    it->second = i == kNone ? kNone : next[i];
    if (i != kNone) gone[i] = 1;
    return i;
  }
  // Puts the next entry of the new list in place.
  void Put(Entry e) {
    if (produced < entries.size()) {
      gone[produced] = 1;
      entries[produced] = std::move(e);
    } else {
      entries.push_back(std::move(e));
    }
    ++produced;
  }
  // The old entry j as the next entry of the new list.
  void PutOld(uint32_t j) {
    if (j != produced)
      Put(std::move(entries[j]));
    else
      ++produced;
  }
};

void Reset(DailyFile& file) {
  const uint64_t version = file.content_version + 1;
  file = DailyFile{};
  file.content_version = version;
}

// Adds one line (without its line feed); false once a line ends the read. With `reuse`, an
// entry whose line is unchanged is taken over instead of being decoded again.
bool ParseLine(const std::string& path, std::string_view ns, std::string_view raw, bool has_feed,
               DailyFile& file, Reuse* reuse) {
  ++file.lines;
  file.terminated = has_feed;
  if (raw.size() + 1 > kMaxDailyLine) {
    file.error =
        WrapText(Error(kDailyLineTooLong), "read " + path + ": line " + std::to_string(file.lines) +
                                               " is too long (more than " +
                                               std::to_string(kMaxDailyLine) + " bytes)");
    return false;
  }
  const std::string_view line = text::TrimSpace(raw);
  if (line.empty()) return true;
  const LineKey key = LineKey::Of(line);
  const size_t count = reuse != nullptr ? reuse->produced : file.entries->size();
  if (reuse != nullptr) {
    if (const uint32_t old = reuse->Take(key); old != Reuse::kNone) {
      reuse->PutOld(old);
      file.keys.push_back(key);
      file.reused.push_back(static_cast<int32_t>(old));
      return true;
    }
  }
  Entry e;
  if (Status st = json::DecodeInto(line, e); !st) {
    file.kept.push_back({count, file.lines, std::string(raw), st.error().Message()});
    return true;
  }
  if (e.namespace_.empty()) e.namespace_ = std::string(ns);
  if (e.namespace_ != ns) {
    file.kept.push_back({count, file.lines, std::string(raw), {}});
    return true;
  }
  if (reuse != nullptr) {
    reuse->Put(std::move(e));
    file.reused.push_back(-1);
  } else {
    file.entries.Mutable().push_back(std::move(e));
  }
  file.keys.push_back(key);
  return true;
}

// Reads the file from `from` to `size` in blocks and adds its lines; a line cut by the end of
// a block is completed from the next one. The bytes read and the last of them (`tail`) are
// reported; a read error is returned.
Status ReadLines(int fd, const std::string& path, std::string_view ns, off_t from, off_t size,
                 DailyFile& file, Reuse* reuse, off_t& read, std::string& tail) {
  constexpr size_t kBlock = 1 << 18;
  std::unique_ptr<char[]> block(new char[kBlock]);
  std::string carry;  // the start of a line cut by the end of a block
  bool stopped = false;
  read = 0;
  while (from + read < size) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - from - read, kBlock));
    const ssize_t got = ::pread(fd, block.get(), want, from + read);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (got == 0) break;
    read += got;
    const std::string_view view(block.get(), static_cast<size_t>(got));
    tail.append(view.substr(view.size() - std::min(view.size(), kTailBytes)));
    if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
    if (stopped) continue;
    size_t pos = 0;
    while (!stopped) {
      const size_t feed = view.find('\n', pos);
      if (feed == std::string_view::npos) {
        carry.append(view.substr(pos));
        break;
      }
      std::string_view raw = view.substr(pos, feed - pos);
      if (!carry.empty()) {
        carry.append(raw);
        raw = carry;
      }
      stopped = !ParseLine(path, ns, raw, true, file, reuse);
      carry.clear();
      pos = feed + 1;
    }
  }
  if (!stopped && !carry.empty()) ParseLine(path, ns, carry, false, file, reuse);
  return Ok();
}

}  // namespace

LineKey LineKey::Of(std::string_view line) {
  return {std::_Hash_bytes(line.data(), line.size(), 0xc70f6907UL),
          std::_Hash_bytes(line.data(), line.size(), 0x9e3779b97f4a7c15UL), line.size()};
}

std::vector<std::string> DailyFile::Warnings() const {
  std::vector<std::string> out;
  for (const KeptLine& k : kept) {
    if (!k.cause.empty()) out.push_back("line " + std::to_string(k.line) + ": " + k.cause);
  }
  return out;
}

Result<FileIdentity> IdentityOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void Refresh(const std::string& path, std::string_view ns, DailyFile& file) {
  UniqueFd fd(OpenRetry(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    const int err = errno;
    if (file.valid && !file.present && err == ENOENT) return;
    Reset(file);
    file.valid = true;
    if (err != ENOENT) {
      file.valid = false;
      file.error = PathError("open", path, err);
    }
    return;
  }
  Result<FileIdentity> id = IdentityOf(fd.Get(), path);
  if (!id) {
    Reset(file);
    file.error = id.error();
    return;
  }
  if (file.valid && file.present && file.identity == *id) return;

  // A file that only grew since the last read: read the new bytes, once the bytes before them
  // are seen to be the ones read last time.
  off_t from = 0;
  if (file.valid && file.present && !file.error && file.terminated &&
      file.identity.device == id->device && file.identity.inode == id->inode &&
      id->size > file.identity.size) {
    std::string seen;
    const off_t at = file.identity.size - static_cast<off_t>(file.tail.size());
    if (ReadRange(fd.Get(), path, at, file.tail.size(), seen) && seen == file.tail) {
      from = file.identity.size;
    }
  }
  std::optional<Reuse> reuse;
  if (from == 0) {
    // The whole file is read again: entries of unchanged lines are taken over, when what is
    // held is the file as it was last read or written.
    if (file.valid && file.present && !file.error && file.keys.size() == file.entries->size() &&
        !file.entries->empty()) {
      std::vector<Entry> old = std::move(file.entries.Mutable());
      reuse.emplace(std::move(old), file.keys, file.content_version);
    }
    Reset(file);
    if (reuse) {
      file.reused_from = reuse->version;
      file.keys.reserve(reuse->entries.size());
      file.reused.reserve(reuse->entries.size());
    }
  }

  // What is read is the file as it is now (the lines are read as they come).
  file.valid = true;
  file.present = true;
  file.identity = *id;
  std::string tail = from == 0 ? std::string() : file.tail;
  off_t read = 0;
  if (Status st = ReadLines(fd.Get(), path, ns, from, id->size, file, reuse ? &*reuse : nullptr,
                            read, tail);
      !st) {
    Reset(file);
    file.error = st.error();
    return;
  }
  file.identity.size = from + read;
  file.tail = std::move(tail);
  if (reuse) {
    reuse->entries.resize(reuse->produced);
    file.entries.Mutable() = std::move(reuse->entries);
  }
}

Result<std::string> EncodeLine(const Entry& e, size_t limit) {
  Result<std::string> line = json::Encode(e);
  if (!line) return line;
  if (line->size() + 1 > limit) return Fail(std::string(kErrTextTooLong));
  return line;
}

Result<Rendered> Render(const DailyFile& file, size_t original, const std::vector<Entry>& entries) {
  Rendered out;
  out.kept_lines.reserve(file.kept.size());
  size_t k = 0;
  auto put_kept = [&](size_t before) {
    while (k < file.kept.size() && file.kept[k].before <= before) {
      out.text.append(file.kept[k].raw).push_back('\n');
      out.kept_lines.push_back(++out.lines);
      ++k;
    }
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i <= original) put_kept(i);
    Result<std::string> line = EncodeLine(entries[i], kMaxDailyLine);
    if (!line) return Fail(line.error());
    out.keys.push_back(LineKey::Of(*line));
    out.text.append(*line).push_back('\n');
    ++out.lines;
  }
  put_kept(SIZE_MAX);
  return out;
}

}  // namespace orvello::longmemory::internal
