/*
 * Implements two read-only FileTree variants returned by DiskTree and EmbeddedTree. The disk
 * variant resolves each request afresh from the root, opening every folder on the way with
 * O_NOFOLLOW and acting relative to its descriptor, so links and special files below the root stay
 * invisible, and a link swapped in before the open is refused rather than followed. The embedded
 * variant builds, once in its constructor, one map from cleaned path to file bytes and one from
 * folder to its sorted listing, then only looks keys up. Both reject any path that cleans to
 * something outside the tree.
 */
#include "agent/skills/file_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/fd.h"
#include "base/path.h"
#include "base/syserr.h"
#include "desktop/shell/assets.h"

namespace orvello::agent::skills {

namespace {

// Orders listings by name, as ReadDir promises.
bool ByName(const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; }

Error TooLarge(std::string_view path, int64_t max_bytes) {
  return Error("read " + std::string(path) + ": file is larger than " + std::to_string(max_bytes) +
               " bytes");
}

// The elements of a path inside a tree; nullopt for a path that leaves it.
std::optional<std::vector<std::string>> Elements(std::string_view path) {
  // Splits the cleaned path on "/"; "." becomes the empty list meaning the root. For "a/b": the
  // first pass pushes "a" and sets start to 2, the second finds no slash, pushes "b" and sets
  // start to 4, past the size 3, so the loop ends.
  std::string clean = path::Clean(path);
  if (clean == ".") return std::vector<std::string>{};
  if (clean == ".." || clean.starts_with("../") || clean.starts_with("/")) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    parts.emplace_back(clean.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Paths that leave the tree fail with EINVAL, not as missing.
Error Invalid(std::string_view op, std::string_view path) { return PathError(op, path, EINVAL); }

// ---- disk ----

class diskTree final : public FileTree {
 public:
  explicit diskTree(std::string root) : root_(std::move(root)) {}

  Result<std::vector<TreeEntry>> ReadDir(std::string_view path) const override {
    auto parts = Elements(path);
    if (!parts) return Fail(Invalid("open", where(path)));
    Result<UniqueFd> dir = openDir(*parts, path);
    if (!dir) return Fail(dir.error());
    // On success fdopendir takes over the descriptor, so it is released only then; if fdopendir
    // fails, UniqueFd still owns it.
    DIR* stream = ::fdopendir(dir->Get());
    if (stream == nullptr) return Fail(PathError("open", where(path), errno));
    (void)dir->Release();  // the stream owns it now
    std::vector<TreeEntry> out;
    // readdir returns null both at the end and on error, so errno is cleared before each call and
    // only it tells the two cases apart.
    errno = 0;
    while (dirent* ent = ::readdir(stream)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Entries are checked without following links; anything neither a folder nor a regular file
      // is dropped, and entries that vanish meanwhile are skipped.
      if (::fstatat(::dirfd(stream), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // gone meanwhile
      }
      if (S_ISDIR(st.st_mode)) {
        out.push_back({std::string(name), true, 0});
      } else if (S_ISREG(st.st_mode)) {
        out.push_back({std::string(name), false, static_cast<int64_t>(st.st_size)});
      }
      errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    int read_errno = errno;
    ::closedir(stream);
    if (read_errno != 0) return Fail(PathError("readdirent", where(path), read_errno));
    // readdir returns entries in no set order, so they are sorted here.
    std::sort(out.begin(), out.end(), ByName);
    return out;
  }

  Result<TreeEntry> Stat(std::string_view path) const override {
    auto parts = Elements(path);
    if (!parts) return Fail(Invalid("stat", where(path)));
    // Stat of the root still opens the root, so a missing root is reported.
    if (parts->empty()) {
      Result<UniqueFd> root = openDir({}, path);
      if (!root) return Fail(root.error());
      return TreeEntry{".", true, 0};
    }
    // Only the parent folders are descended; the last element is checked with a no-follow stat, so
    // a link there falls through to the ENOENT below.
    std::vector<std::string> parent(parts->begin(), parts->end() - 1);
    Result<UniqueFd> dir = openDir(parent, path);
    if (!dir) return Fail(dir.error());
    struct stat st {};
    if (::fstatat(dir->Get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(PathError("stat", where(path), errno));
    }
    if (S_ISDIR(st.st_mode)) return TreeEntry{parts->back(), true, 0};
    if (S_ISREG(st.st_mode)) {
      return TreeEntry{parts->back(), false, static_cast<int64_t>(st.st_size)};
    }
    return Fail(PathError("stat", where(path), ENOENT));  // not shown by the tree
  }

  Result<std::string> ReadFile(std::string_view path, int64_t max_bytes) const override {
    auto parts = Elements(path);
    // The root itself cannot be read as a file.
    if (!parts || parts->empty()) return Fail(Invalid("open", where(path)));
    std::vector<std::string> parent(parts->begin(), parts->end() - 1);
    Result<UniqueFd> dir = openDir(parent, path);
    if (!dir) return Fail(dir.error());
    int fd;
    do {
      // O_NOFOLLOW turns a link into ELOOP, O_NONBLOCK keeps the open from waiting on a FIFO, and
      // O_NOCTTY keeps a terminal from becoming the controlling terminal; the fstat below then
      // refuses anything that is not a regular file.
      fd = ::openat(dir->Get(), parts->back().c_str(),
                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ELOOP) return Fail(Error("open " + where(path) + ": not a regular file"));
      return Fail(PathError("open", where(path), errno));
    }
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) return Fail(PathError("stat", where(path), errno));
    if (!S_ISREG(st.st_mode)) {
      return Fail(Error("open " + where(path) + ": not a regular file"));
    }
    // The measured size is checked before reading, so an oversized file costs no reads.
    if (st.st_size > max_bytes) return Fail(TooLarge(where(path), max_bytes));
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(file.Get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", where(path), errno));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      // The file may have grown since it was measured.
      if (static_cast<int64_t>(out.size()) > max_bytes)
        return Fail(TooLarge(where(path), max_bytes));
    }
    return out;
  }

 private:
  // Errors name the file on disk.
  std::string where(std::string_view path) const { return path::Join(root_, path); }

  // The folder `parts` beneath the root, every element opened without following links. Errors
  // name `path`; a link or a non-folder on the way reads as missing.
  Result<UniqueFd> openDir(const std::vector<std::string>& parts, std::string_view path) const {
    int fd;
    do {
      // The root is opened without O_NOFOLLOW, so the root alone may be reached through a link;
      // EINTR retries the open.
      fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(PathError("open", where(path), errno));
    UniqueFd cur(fd);
    for (const std::string& part : parts) {
      do {
        fd = ::openat(cur.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        int code = errno;
        if (code == ELOOP) code = ENOENT;  // a link is not shown
        return Fail(PathError("open", where(path), code));
      }
      cur = UniqueFd(fd);
    }
    return cur;
  }

  const std::string root_;
};

// ---- embedded ----

class embeddedTree final : public FileTree {
 public:
  embeddedTree(const desktop::shell::AssetTable& table, std::string_view prefix) {
    std::map<std::string, std::set<std::string>> dir_names;
    // The root always exists, so ReadDir(".") succeeds even for an empty table.
    dir_names["."];
    std::string base = path::Clean(prefix);
    for (const desktop::shell::Asset& asset : table.All()) {
      if (asset.path.empty()) continue;
      // Asset paths start with "/", which is dropped before joining under the prefix:
      // "/sdd/SKILL.md" with prefix "skills" becomes "skills/sdd/SKILL.md".
      std::string full = path::Join(base, asset.path.substr(1));
      files_[full] = asset.bytes;
      // Every ancestor is a folder that lists its child.
      std::string child = full;
      // Walks upward, adding each name to its parent's set. It stops at the root or at a parent
      // already recorded, whose ancestors are then already linked. For "skills/sdd/SKILL.md",
      // "skills/sdd" gets "SKILL.md", "skills" gets "sdd", and "." gets "skills".
      for (;;) {
        size_t slash = child.rfind('/');
        std::string parent = slash == std::string::npos ? "." : child.substr(0, slash);
        std::string name = slash == std::string::npos ? child : child.substr(slash + 1);
        bool seen = dir_names.contains(parent);
        dir_names[parent].insert(name);
        if (parent == "." || seen) break;
        child = parent;
      }
    }
    // Sets keep names sorted, so listings come out in name order; a name whose full path is a
    // stored file becomes a file entry, and any other name becomes a folder.
    for (auto& [dir, names] : dir_names) {
      std::vector<TreeEntry>& entries = dirs_[dir];
      for (const std::string& name : names) {
        std::string full = dir == "." ? name : dir + "/" + name;
        auto file = files_.find(full);
        if (file != files_.end()) {
          entries.push_back({name, false, static_cast<int64_t>(file->second.size())});
        } else {
          entries.push_back({name, true, 0});
        }
      }
    }
  }

  Result<std::vector<TreeEntry>> ReadDir(std::string_view path) const override {
    auto key = Key(path);
    if (!key) return Fail(Invalid("open", path));
    if (auto it = dirs_.find(*key); it != dirs_.end()) return it->second;
    if (files_.contains(*key)) return Fail(PathError("readdirent", path, ENOTDIR));
    return Fail(PathError("open", path, ENOENT));
  }

  Result<TreeEntry> Stat(std::string_view path) const override {
    auto key = Key(path);
    if (!key) return Fail(Invalid("stat", path));
    // With no slash, rfind gives npos and the +1 wraps to 0, so the whole key is the name; the
    // root's name is ".".
    std::string name = key->substr(key->rfind('/') + 1);
    if (dirs_.contains(*key)) return TreeEntry{name, true, 0};
    if (auto it = files_.find(*key); it != files_.end()) {
      return TreeEntry{name, false, static_cast<int64_t>(it->second.size())};
    }
    return Fail(PathError("stat", path, ENOENT));
  }

  Result<std::string> ReadFile(std::string_view path, int64_t max_bytes) const override {
    auto key = Key(path);
    if (!key) return Fail(Invalid("open", path));
    auto it = files_.find(*key);
    if (it == files_.end()) {
      if (dirs_.contains(*key)) return Fail(PathError("read", path, EISDIR));
      return Fail(PathError("open", path, ENOENT));
    }
    // The cap is compared against the stored size; nothing partial is returned.
    if (static_cast<int64_t>(it->second.size()) > max_bytes) return Fail(TooLarge(path, max_bytes));
    return std::string(it->second);
  }

 private:
  // Unlike Elements, the key is not split, and "." is allowed as the root.
  static std::optional<std::string> Key(std::string_view path) {
    std::string clean = path::Clean(path);
    if (clean == ".." || clean.starts_with("../") || clean.starts_with("/")) return std::nullopt;
    return clean;
  }

  // Views into the asset bytes, not copies.
  std::map<std::string, std::string_view, std::less<>> files_;
  std::map<std::string, std::vector<TreeEntry>, std::less<>> dirs_;
};

}  // namespace

FileTreePtr DiskTree(std::string root) { return std::make_shared<diskTree>(std::move(root)); }

FileTreePtr EmbeddedTree(const desktop::shell::AssetTable& table, std::string_view prefix) {
  return std::make_shared<embeddedTree>(table, prefix);
}

}  // namespace orvello::agent::skills
