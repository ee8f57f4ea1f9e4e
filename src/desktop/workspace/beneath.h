// Folders of a workspace reached from a descriptor of its root one component at a time, none
// of them through a link, and folders removed by descriptor: a link swapped into the workspace
// after a path was judged cannot lead either outside.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace orvello::desktop::workspace {

// The part of `path` below `root` (both absolute and clean, `path` at or below `root`); "" for
// the root itself.
std::string BelowRoot(const std::string& root, const std::string& path);

// The absolute path with every link resolved; "lstat <path>: <cause>" when that fails.
Result<std::string> RealPath(const std::string& path);

// Opens the folder `rel` below `root` as an O_PATH descriptor. `root` is absolute with its
// links resolved; `rel` is relative and clean ("" or "." for the root itself, no ".."). Each
// component is opened with O_NOFOLLOW | O_DIRECTORY, so a link on the way fails the walk
// ("open /ws/a: too many levels of symbolic links" or "…: not a directory").
Result<UniqueFd> OpenFolderBeneath(const std::string& root, std::string_view rel);

// The names in the folder `dir` (any descriptor of it, O_PATH included), "." and ".." left
// out, in the order the file system gives them. `shown` names the folder in errors.
Result<std::vector<std::string>> ReadFolderNames(int dir, const std::string& shown);

// Removes the folder `name` in the folder `parent` with everything below it. Every folder is
// opened with O_NOFOLLOW from its parent's descriptor and every other entry (a link included)
// is unlinked as it is: nothing a link points to is touched. Entries that vanish meanwhile are
// no failure. The first failure ends the removal and is answered ("remove /ws/a/b: permission
// denied"); `shown` is the folder's path in such texts.
Status RemoveFolderAt(int parent, const std::string& name, const std::string& shown);

}  // namespace orvello::desktop::workspace
