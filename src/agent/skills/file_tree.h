// Read-only file trees that skills are loaded from: the built-in skills carried inside the
// program, and skill folders on disk.
//
// Paths inside a tree are relative, "/"-separated and cleaned ("." is the tree's root); a path
// that climbs out of the tree ("..", "../x") or is absolute names nothing. A tree shows only
// folders and regular files: on disk, symbolic links, FIFOs, sockets and devices below the root
// are invisible (they are neither listed nor opened, and a link swapped in while a file is
// opened is refused, never followed), because skill folders may come from any workspace the user
// opens. The root folder itself may be reached through a link.
//
//   auto tree = skills::DiskTree("/home/me/.config/orvello/skills");
//   auto names = tree->ReadDir(".");                       // every skill folder and file
//   auto text = tree->ReadFile("review/SKILL.md", 1 << 20);  // capped read
//
// Thread safety: trees are immutable; every operation may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvello::desktop::shell {
class AssetTable;
}

namespace orvello::agent::skills {

struct TreeEntry {
  std::string name;  // one path element
  bool dir = false;  // a folder; otherwise a regular file
  int64_t size = 0;  // bytes of a regular file
};

class FileTree {
 public:
  virtual ~FileTree() = default;

  // The folder's entries in ascending byte order of their names. A path that does not exist,
  // or names something the tree does not show, fails with IsNotExist; a file fails with
  // "not a directory".
  virtual Result<std::vector<TreeEntry>> ReadDir(std::string_view path) const = 0;
  // What the path names (its name is the path's last element); IsNotExist as for ReadDir.
  virtual Result<TreeEntry> Stat(std::string_view path) const = 0;
  // The whole content of a regular file. Content longer than max_bytes is refused with
  // "read <path>: file is larger than <max_bytes> bytes", and nothing else is read.
  virtual Result<std::string> ReadFile(std::string_view path, int64_t max_bytes) const = 0;
};

using FileTreePtr = std::shared_ptr<const FileTree>;

// The folder `root` on disk (made absolute by the caller). Nothing is opened until asked for.
FileTreePtr DiskTree(std::string root);

// The files of a generated asset table ("/a/b.md" entries), shown below the folder `prefix`
// ("skills" gives "skills/a/b.md"). REQUIRES: the table outlives the tree (generated tables are
// static).
FileTreePtr EmbeddedTree(const desktop::shell::AssetTable& table, std::string_view prefix);

}  // namespace orvello::agent::skills
