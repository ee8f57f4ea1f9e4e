/*
 * Provides file-system helpers for working inside a folder through descriptors. They resolve a
 * path, open a sub-folder one component at a time from a root, list a folder by descriptor, and
 * delete a folder tree by descriptor. OpenFolderBeneath and RemoveFolderAt open each step relative
 * to the previous descriptor with O_NOFOLLOW, so links among the walked components are not
 * followed. Error texts name the path built up so far.
 */
#include "desktop/workspace/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/syserr.h"

namespace orvello::desktop::workspace {

namespace {

// Retries while a signal interrupts openat; O_CLOEXEC keeps the descriptor out of child processes.
int OpenAt(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Takes path to start with root and only compares lengths. For example, root "/w" with path
// "/w/a/b" gives "a/b", root "/" with "/a" gives "a", and root itself gives "".
std::string BelowRoot(const std::string& root, const std::string& path) {
  if (path.size() <= root.size()) return "";
  return path.substr(root == "/" ? 1 : root.size() + 1);
}

Result<std::string> RealPath(const std::string& path) {
  // An embedded NUL would cut the C string short, so it is refused before realpath.
  if (path.find('\0') != std::string::npos) return Fail(PathError("lstat", path, EINVAL));
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) return Fail(PathError("lstat", path, errno));
  return std::string(real.get());
}

Result<UniqueFd> OpenFolderBeneath(const std::string& root, std::string_view rel) {
  // The root itself is opened normally, so links in it are followed; only the components of rel
  // get O_NOFOLLOW. O_PATH gives a handle used only for lookups.
  int fd = OpenAt(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return Fail(PathError("open", root, errno));
  UniqueFd current(fd);
  std::string shown = root;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string part(rel.substr(0, slash));
    rel.remove_prefix(slash == std::string_view::npos ? rel.size() : slash + 1);
    // Empty components, from "a//b" or a trailing slash, and "." are skipped, so "a/./b/" opens a
    // and then b.
    if (part.empty() || part == ".") continue;
    shown += "/" + part;
    // ".." is refused before anything is opened, so the walk never climbs above root.
    if (part == "..") return Fail("open " + shown + ": path leads outside the workspace");
    fd = OpenAt(current.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return Fail(PathError("open", shown, errno));
    current = UniqueFd(fd);
  }
  return current;
}

Result<std::vector<std::string>> ReadFolderNames(int dir, const std::string& shown) {
  // Opens "." beneath dir to get a readable descriptor, because fdopendir needs one and dir may be
  // an O_PATH handle.
  int fd = OpenAt(dir, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Fail(PathError("open", shown, errno));
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> stream(::fdopendir(fd));
  if (stream == nullptr) {
    // errno is saved before close can change it. fdopendir did not take the descriptor, so it is
    // closed here.
    const int err = errno;
    ::close(fd);
    return Fail(PathError("open", shown, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", shown, errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

Status RemoveFolderAt(int parent, const std::string& name, const std::string& shown) {
  int fd = OpenAt(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    // A folder that is already gone counts as removed.
    if (errno == ENOENT) return Ok();
    return Fail(PathError("open", shown, errno));
  }
  UniqueFd dir(fd);
  auto names = ReadFolderNames(dir.Get(), shown);
  if (!names) return Fail(names.error());
  for (const std::string& child : *names) {
    const std::string child_shown = shown + "/" + child;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a link, so it is unlinked rather than
    // descended into.
    if (::fstatat(dir.Get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished between listing and stat is skipped.
      if (errno == ENOENT) continue;
      return Fail(PathError("lstat", child_shown, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto st_remove = RemoveFolderAt(dir.Get(), child, child_shown); !st_remove) {
        return st_remove;
      }
    } else if (::unlinkat(dir.Get(), child.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(PathError("remove", child_shown, errno));
    }
  }
  // The folder is removed only after its contents; if it has already vanished, the ENOENT is
  // accepted.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(PathError("remove", shown, errno));
  }
  return Ok();
}

}  // namespace orvello::desktop::workspace
