/*
 * Turns absolute or workspace-relative paths into absolute, link-resolved ones, checks that they
 * lie inside the workspace root, and reads regular files either by path alone or beneath a
 * descriptor of the root. Resolve builds the root with Getwd, Abs and EvalSymlinks. It then
 * resolves the target through ResolveExistingPrefix, which lstats its way up to the nearest
 * existing ancestor, resolves that ancestor's links and reattaches the missing tail. Within then
 * compares the result against the root on whole components. The by-path reads go through EntryAt,
 * which opens the containing folder; with a root, reads go through WorkspaceRoot instead.
 */
#include "tools/builtin/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fcntl.h>

#include "base/syserr.h"
#include "base/text.h"
#include "config/normalize.h"
#include "tools/builtin/beneath.h"
#include "tools/builtin/internal.h"

namespace orvello::tools::builtin {

namespace internal {

Result<std::string> Getwd() {
  // getcwd with a null buffer and size 0 allocates the result, which the unique_ptr frees with
  // std::free.
  std::unique_ptr<char, decltype(&std::free)> wd(::getcwd(nullptr, 0), &std::free);
  if (wd == nullptr) return Fail("getwd: " + ErrnoText(errno));
  return std::string(wd.get());
}

Result<std::string> Abs(std::string_view path) {
  // Absolute paths are only cleaned; relative ones are joined to the current folder.
  if (path.starts_with('/')) return config::CleanPath(path);
  auto wd = Getwd();
  if (!wd) return std::unexpected(wd.error());
  return config::JoinPath(*wd, path);
}

Result<std::string> EvalSymlinks(const std::string& path) {
  // c_str would cut the path at an embedded NUL, so such paths fail with EINVAL first. Errors are
  // labelled "lstat" to match the messages callers expect.
  if (path.find('\0') != std::string::npos) return Fail(PathError("lstat", path, EINVAL));
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) return Fail(PathError("lstat", path, errno));
  return std::string(real.get());
}

std::string Dir(std::string_view path) {
  // For example, "a/b" gives "a", "/x" gives "/", and "x", which has no slash, gives ".".
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return config::CleanPath(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Never fails; it returns the furthest form it reached. That is empty if the current folder is
// unknown, the raw root if Abs fails, and the absolute form if links cannot be resolved, so
// "/w/missing/../missing2" yields "/w/missing2".
std::string NormalizeRoot(std::string_view root) {
  std::string r(root);
  if (r.empty()) {
    auto wd = Getwd();
    if (!wd) return r;
    r = *wd;
  }
  auto abs = Abs(r);
  if (!abs) return r;
  auto resolved = EvalSymlinks(*abs);
  if (!resolved) return *abs;
  return *resolved;
}

Result<std::string> ResolveExistingPrefix(std::string_view path) {
  auto abs = Abs(path);
  if (!abs) return abs;
  std::string current = *abs;
  std::vector<std::string> missing;  // last component first
  // For example, with root/inner linked to root/a and root/inner/new missing: deeper.txt and new
  // are pushed as missing, and root/inner exists and resolves to root/a. Appending the tail in
  // reverse then gives root/a/new/deeper.txt.
  for (;;) {
    auto st = Lstat(current);
    if (st) break;
    // Only "does not exist" keeps the walk going; any other error, such as "not a directory", is
    // returned as is.
    if (!IsNotExist(st.error())) return std::unexpected(st.error());
    std::string parent = Dir(current);
    // Dir("/") is "/", so a path with no existing ancestor stops here rather than looping forever.
    if (parent == current) return Fail("path " + text::Quote(*abs) + " does not exist");
    missing.push_back(Base(current));
    current = std::move(parent);
  }
  auto resolved = EvalSymlinks(current);
  if (!resolved) return resolved;
  std::string out = std::move(*resolved);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    out += '/';
    out += *it;
  }
  return config::CleanPath(out);
}

bool Within(std::string_view root, std::string_view target) {
  // A plain prefix test is not enough: "/w" must not contain "/wx", so the character after the
  // root must be '/'.
  if (target == root) return true;
  if (root == "/") return target.starts_with('/');
  return target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/';
}

std::vector<std::string> NonEmptyPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

}  // namespace internal

Result<std::string> Resolve(std::string_view root, std::string_view path) {
  std::string base(root);
  if (base.empty()) {
    auto wd = internal::Getwd();
    if (!wd) return wd;
    base = std::move(*wd);
  }
  auto abs_root = internal::Abs(base);
  if (!abs_root) return abs_root;
  auto resolved_root = internal::EvalSymlinks(*abs_root);
  if (!resolved_root) return Fail(Wrap(resolved_root.error(), "resolve workspace root"));

  // The candidate is cleaned before any link is resolved, so ".." is applied to the text first.
  // For example, "a/../../outside/f" becomes the root's parent plus "/outside/f", which then fails
  // Within.
  std::string given = path.empty() ? std::string(".") : std::string(path);
  std::string candidate = given.starts_with('/') ? given : *resolved_root + "/" + given;
  auto resolved = internal::ResolveExistingPrefix(config::CleanPath(candidate));
  if (!resolved) return resolved;
  if (internal::Within(*resolved_root, *resolved)) return resolved;
  // The error quotes the path as the caller gave it, not the resolved one.
  return Fail("path " + text::Quote(given) + " is outside workspace " +
              text::Quote(*resolved_root));
}

bool IsHidden(std::string_view path) {
  std::string clean = config::CleanPath(path);
  std::string_view rest = clean;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // A leading slash yields an empty first part, which is skipped; "..x" counts as hidden, while
    // "." and ".." do not.
    if (!part.empty() && part != "." && part != ".." && part.front() == '.') return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

namespace {

// The entry at `path`, the folder holding it opened as it is named.
internal::WorkspaceEntry EntryAt(const std::string& path) {
  std::string name = internal::Base(path);
  if (path.find('\0') != std::string::npos) {
    return internal::WorkspaceEntry(UniqueFd(), std::move(name), path, EINVAL);
  }
  int fd;
  // The open is retried for as long as it is interrupted by a signal.
  do {
    fd = ::open(internal::Dir(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A failure to open the folder is not returned here; the entry is built with the errno in place
  // of a descriptor.
  if (fd < 0) return internal::WorkspaceEntry(UniqueFd(), std::move(name), path, errno);
  return internal::WorkspaceEntry(UniqueFd(fd), std::move(name), path);
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::string& path) { return EntryAt(path).OpenRegular(); }

Result<std::string> ReadRegularFileLimited(const std::string& path, int64_t limit,
                                           std::string_view root) {
  Result<std::string> data;
  if (root.empty()) {
    data = EntryAt(path).ReadRegular(limit);
  } else {
    auto workspace = internal::WorkspaceRoot::Open(root);
    if (!workspace) return Fail(workspace.error());
    auto entry = workspace->Entry(path);
    if (!entry) return Fail(entry.error());
    data = entry->ReadRegular(limit);
  }
  // Only the too-large error is rewritten, to a message that states the limit; every other error
  // passes through unchanged.
  if (!data && Is(data.error(), internal::kFileTooLarge)) {
    return Fail(WrapText(data.error(), "file exceeds " + std::to_string(limit) + " byte limit"));
  }
  return data;
}

}  // namespace orvello::tools::builtin
