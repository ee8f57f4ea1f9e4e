#include "tools/builtin/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "base/syserr.h"
#include "base/text.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/sandbox.h"

namespace orvello::tools::builtin {

namespace {

constexpr size_t kGitignoreMaxLine = 64 * 1024;

constexpr std::array<std::string_view, 5> kSkippedFolders = {".git", "dist", "build", "vendor",
                                                             "node_modules"};

constexpr std::array<std::string_view, 43> kBinaryExtensions = {
    ".a",    ".o",    ".7z",    ".db",    ".gz",    ".so",     ".xz",     ".avi",  ".bin",
    ".bmp",  ".bz2",  ".dat",   ".dll",   ".exe",   ".gif",    ".ico",    ".jar",  ".jpg",
    ".mkv",  ".mov",  ".mp3",   ".mp4",   ".otf",   ".pdf",    ".png",    ".pyc",  ".pyo",
    ".rar",  ".tar",  ".tgz",   ".ttf",   ".war",   ".zip",    ".jpeg",   ".tiff", ".wasm",
    ".webp", ".woff", ".class", ".dylib", ".woff2", ".sqlite", ".sqlite3"};

std::string JoinChild(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!dir.ends_with('/')) out += '/';
  out += name;
  return out;
}

void SplitSlashInto(std::string_view s, std::vector<std::string_view>& parts) {
  parts.clear();
  while (true) {
    size_t slash = s.find('/');
    parts.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  SplitSlashInto(s, parts);
  return parts;
}

mode_t TypeFromDirent(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return S_IFDIR;
    case DT_REG:
      return S_IFREG;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

void CountLeftOutFile(WalkStats& stats, std::string_view name) {
  ++stats.skipped_files;
  ++stats.ignored_files;
  if (IsBinaryExtension(name)) ++stats.binary_files;
}

bool ContextEnded(const ContextPtr& ctx, Status* out) {
  if (ctx == nullptr || !ctx->Done()) return false;
  auto err = ctx->Err();
  *out = Fail(err ? *err : Error(kCanceled));
  return true;
}

// A .gitignore is opened only when it is a regular file (a link to one is followed): opening
// a FIFO put in its place would wait for a writer for ever.
int OpenGitignore(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void PutWalkStats(nlohmann::json& data, const WalkStats& stats,
                  std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string k(key);
    if (key == "scanned_files") data[k] = stats.scanned_files;
    if (key == "scanned_dirs") data[k] = stats.scanned_dirs;
    if (key == "skipped_files") data[k] = stats.skipped_files;
    if (key == "skipped_dirs") data[k] = stats.skipped_dirs;
    if (key == "ignored_files") data[k] = stats.ignored_files;
    if (key == "ignored_dirs") data[k] = stats.ignored_dirs;
    if (key == "binary_files") data[k] = stats.binary_files;
    if (key == "non_utf8_files") data[k] = stats.non_utf8_files;
    if (key == "scan_limit_reached") data[k] = stats.scan_limit_reached;
  }
}

Result<struct stat> DirEntry::Info() const {
  if (info_) return *info_;
  return internal::Lstat(std::string(path_));
}

bool IsBinaryExtension(std::string_view name) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return false;
  // The longest listed extension is 8 characters; each may take up to three bytes before
  // lower-casing (U+212A KELVIN SIGN becomes "k").
  if (ext.size() > 3 * 8) return false;
  std::string lower;
  if (std::all_of(ext.begin(), ext.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    lower.assign(ext);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    lower = text::ToLower(ext);
  }
  return std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), lower) !=
         kBinaryExtensions.end();
}

bool ShouldSkipByDefault(std::string_view name, std::string_view rel, bool is_dir) {
  if (is_dir) {
    return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
  }
  if (name.ends_with(".min.js") || IsBinaryExtension(name)) return true;
  // "/" + rel + "/" contains "/.git/".
  return rel == ".git" || rel.starts_with(".git/") || rel.ends_with("/.git") ||
         rel.find("/.git/") != std::string_view::npos;
}

namespace {

const GitignorePattern& Matcher(const GitignorePattern& p) { return p; }
const GitignoreSet& Matcher(const GitignoreSet& s) { return s; }
const GitignoreSet& Matcher(const std::shared_ptr<const GitignoreSet>& s) { return *s; }

// Patterns or compiled sets, the later before the earlier: the first that matches decides.
template <class List>
bool LastMatchExcludes(const List& list, std::string_view rel, bool is_dir) {
  if (list.empty() || rel == ".") return false;
  // Called for every entry of a walk: the list of names is kept from call to call.
  thread_local std::vector<std::string_view> path;
  SplitSlashInto(rel, path);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    switch (Matcher(*it).Match(path, is_dir)) {
      case GitignoreResult::kExclude:
        return true;
      case GitignoreResult::kInclude:
        return false;
      case GitignoreResult::kNoMatch:
        break;
    }
  }
  return false;
}

}  // namespace

bool GitignoreMatches(const GitignorePatterns& patterns, std::string_view rel, bool is_dir) {
  return LastMatchExcludes(patterns, rel, is_dir);
}

bool GitignoreChainMatches(const GitignoreChain& chain, std::string_view rel, bool is_dir) {
  return LastMatchExcludes(chain, rel, is_dir);
}

Result<std::string> WorkspaceRel(std::string_view root, std::string_view path) {
  if (root.starts_with('/') != path.starts_with('/')) {
    return Fail("Rel: can't make " + std::string(path) + " relative to " + std::string(root));
  }
  if (path == root) return std::string(".");
  if (root == "/") return std::string(path.substr(1));
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  // Outside the root: climb to the common folder first.
  std::vector<std::string_view> from = SplitSlash(root);
  std::vector<std::string_view> to = SplitSlash(path);
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string out;
  for (size_t i = common; i < from.size(); ++i) {
    if (from[i].empty()) continue;
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = common; i < to.size(); ++i) {
    if (to[i].empty()) continue;
    if (!out.empty()) out += '/';
    out += to[i];
  }
  return out.empty() ? std::string(".") : out;
}

Result<std::vector<FolderEntry>> ReadFolderSorted(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return Fail(PathError("open", dir, EINVAL));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        int code = errno;
        ::closedir(d);
        return Fail(PathError("readdirent", dir, code));
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    mode_t type = TypeFromDirent(ent->d_type);
    if (type == 0) {
      struct stat st {};
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int code = errno;
        if (code == ENOENT) continue;  // gone since the listing
        ::closedir(d);
        return Fail(PathError("lstat", JoinChild(dir, name), code));
      }
      type = st.st_mode & S_IFMT;
    }
    entries.push_back({std::string(name), type});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

// Hands the names of dir from the root to start, then each pattern line of dir/.gitignore
// to add; nothing when the file is missing or unreadable.
template <class Start, class Add>
void ReadGitignore(const std::string& root, const std::string& dir, Start start, Add add) {
  const std::string path = JoinChild(dir, ".gitignore");
  int fd = OpenGitignore(path);
  if (fd < 0) return;
  internal::File file(fd);
  auto rel = WorkspaceRel(root, dir);
  if (!rel) return;
  std::vector<std::string> names;
  if (*rel != ".") {
    for (std::string_view part : SplitSlash(*rel)) names.emplace_back(part);
  }
  start(std::move(names));
  internal::LineReader reader(file.Get(), path, 4096, kGitignoreMaxLine);
  std::string_view line;
  while (reader.Next(line)) {
    std::string_view trimmed = text::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    add(trimmed);
  }
}

}  // namespace

void AppendGitignorePatterns(GitignorePatterns& patterns, const std::string& root,
                             const std::string& dir) {
  std::shared_ptr<const std::vector<std::string>> domain;
  ReadGitignore(
      root, dir,
      [&](std::vector<std::string> names) {
        domain = std::make_shared<const std::vector<std::string>>(std::move(names));
      },
      [&](std::string_view line) {
        patterns.push_back(GitignorePattern::ParseShared(line, domain));
      });
}

std::optional<GitignoreSet> ReadGitignoreSet(const std::string& root, const std::string& dir) {
  std::optional<GitignoreSet::Builder> builder;
  ReadGitignore(
      root, dir, [&](std::vector<std::string> names) { builder.emplace(std::move(names)); },
      [&](std::string_view line) { builder->Add(line); });
  if (!builder || builder->size() == 0) return std::nullopt;
  return std::move(*builder).Build();
}

void AppendGitignoreSet(GitignoreChain& chain, const std::string& root, const std::string& dir) {
  if (auto set = ReadGitignoreSet(root, dir)) chain.push_back(std::move(*set));
}

Status WalkWorkspaceDir(const ContextPtr& ctx, const std::string& root, const std::string& dir,
                        GitignoreChain& patterns, bool allow_hidden, const WalkVisitor& visit,
                        WalkStats& stats) {
  Status st;
  if (ContextEnded(ctx, &st)) return st;
  auto rel = WorkspaceRel(root, dir);
  if (!rel) return Fail(rel.error());
  const bool at_root = *rel == ".";
  const bool dir_hidden = IsHidden(*rel);
  if (!at_root) {
    const std::string name = internal::Base(dir);
    if (ShouldSkipByDefault(name, *rel, true) || (!allow_hidden && dir_hidden) ||
        GitignoreChainMatches(patterns, *rel, true)) {
      ++stats.skipped_dirs;
      ++stats.ignored_dirs;
      return Ok();
    }
  }
  ++stats.scanned_dirs;
  if (!at_root) {
    auto info = internal::Stat(dir);
    if (!info) return Fail(info.error());
    const std::string name = internal::Base(dir);
    if (Status v = visit(dir, *rel, DirEntry(name, *info), stats); !v) return v;
  }

  const size_t mark = patterns.size();
  AppendGitignoreSet(patterns, root, dir);
  auto restore = [&] {
    patterns.erase(patterns.begin() + static_cast<ptrdiff_t>(mark), patterns.end());
  };

  auto entries = ReadFolderSorted(dir);
  if (!entries) {
    restore();
    return Fail(entries.error());
  }
  // Reused from entry to entry; the visitor sees them only during its call.
  std::string child;
  std::string child_rel;
  for (const FolderEntry& entry : *entries) {
    if (ContextEnded(ctx, &st)) {
      restore();
      return st;
    }
    child.assign(dir);
    if (!dir.ends_with('/')) child += '/';
    child += entry.name;
    if (at_root) {
      child_rel.assign(entry.name);
    } else {
      child_rel.assign(*rel);
      child_rel += '/';
      child_rel += entry.name;
    }
    if (S_ISDIR(entry.type)) {
      st = WalkWorkspaceDir(ctx, root, child, patterns, allow_hidden, visit, stats);
      if (!st) {
        restore();
        return st;
      }
      continue;
    }
    // Names from a listing are never "." or "..", so the child is hidden exactly when its
    // folder is or its own name begins with a dot.
    const bool hidden = dir_hidden || entry.name.starts_with('.');
    if (ShouldSkipByDefault(entry.name, child_rel, false) || (!allow_hidden && hidden) ||
        GitignoreChainMatches(patterns, child_rel, false)) {
      CountLeftOutFile(stats, entry.name);
      continue;
    }
    ++stats.scanned_files;
    st = visit(child, child_rel, DirEntry(entry.name, entry.type, child), stats);
    if (!st) {
      restore();
      return st;
    }
  }
  restore();
  return Ok();
}

namespace {

// The compiled sets that apply to the entries of a folder, shared by the folders below it.
using SharedChain = std::vector<std::shared_ptr<const GitignoreSet>>;

struct Folder;

// An entry of a folder read ahead, with the walker's judgement of it.
struct ReadEntry {
  enum class Kind : uint8_t { kVisit, kLeftOutFile, kLeftOutDir, kFolder };
  FolderEntry entry;
  Kind kind = Kind::kVisit;
  std::unique_ptr<Folder> folder;  // for kFolder
};

// A folder of a parallel walk: read (its information, its .gitignore, its listing and the
// judgement of each entry) by whichever thread takes it first, then replayed in walk order by
// the calling thread.
struct Folder {
  std::string path;
  std::string rel;
  // The index of each folder on the way from the start folder: the walk order of folders is the
  // lexicographic order of these.
  std::vector<uint32_t> position;
  std::shared_ptr<const SharedChain> chain;  // the sets of the ancestors
  std::optional<Error> bad_rel;  // the folder cannot be put relative to the root; never read
  bool queued = false;           // guarded by the walk's mutex

  // Written by the reader before done is set.
  std::optional<Error> before_visit;  // its information could not be taken, or the walk ended
  struct stat info {};
  std::optional<Error> after_visit;  // its listing could not be read
  std::vector<ReadEntry> entries;
  std::atomic<bool> done{false};
};

struct EarlierInWalk {
  bool operator()(const Folder* a, const Folder* b) const { return a->position < b->position; }
};

// Folders read ahead of the calling thread at most; readers wait beyond it.
constexpr int64_t kReadAhead = 256;
// Checks of a folder being read before the calling thread sleeps on it.
constexpr int kSpins = 4096;

// The walk of a folder with readers on other threads. Readers take the earliest folder waiting
// in walk order, so the calling thread, which calls the visitor in exactly the order, with
// exactly the counts and the checks of the walk on one thread, seldom waits; when it does wait
// for a folder no reader has taken, it reads the folder itself. Reader threads start only when
// there are folders for them.
class ParallelWalk {
 public:
  ParallelWalk(const ContextPtr& ctx, const std::string& root, bool allow_hidden,
               const WalkVisitor& visit, int readers)
      : ctx_(ctx),
        root_(root),
        allow_hidden_(allow_hidden),
        visit_(visit),
        max_threads_(static_cast<size_t>(readers - 1)) {}
  ~ParallelWalk() { Stop(); }
  ParallelWalk(const ParallelWalk&) = delete;
  ParallelWalk& operator=(const ParallelWalk&) = delete;

  // Walks the start folder from the point where it counts as scanned.
  Status Run(const std::string& dir, const std::string& rel, WalkStats& stats) {
    start_ = std::make_unique<Folder>();
    start_->path = dir;
    start_->rel = rel;
    start_->chain = std::make_shared<const SharedChain>();
    ahead_.fetch_add(1, std::memory_order_relaxed);
    Read(*start_);
    return Replay(*start_, stats);
  }

 private:
  void Read(Folder& f) {
    std::vector<Folder*> found;
    ReadInto(f, found);
    if (!found.empty()) Queue(found);
    bool wake = false;
    {
      std::lock_guard lock(done_mu_);
      f.done.store(true, std::memory_order_release);
      wake = awaiting_;
    }
    if (wake) done_cv_.notify_one();
  }

  // What WalkWorkspaceDir does before it visits the entries, kept for the calling thread.
  void ReadInto(Folder& f, std::vector<Folder*>& found) {
    Status st;
    if (ContextEnded(ctx_, &st)) {
      f.before_visit = st.error();
      return;
    }
    const bool at_root = f.rel == ".";
    if (!at_root) {
      auto info = internal::Stat(f.path);
      if (!info) {
        f.before_visit = info.error();
        return;
      }
      f.info = *info;
    }
    std::shared_ptr<const SharedChain> chain = f.chain;
    GitignoreChain own;
    AppendGitignoreSet(own, root_, f.path);
    if (!own.empty()) {
      auto longer = std::make_shared<SharedChain>(*chain);
      longer->push_back(std::make_shared<const GitignoreSet>(std::move(own.back())));
      chain = std::move(longer);
    }
    auto entries = ReadFolderSorted(f.path);
    if (!entries) {
      f.after_visit = entries.error();
      return;
    }
    const bool dir_hidden = IsHidden(f.rel);
    f.entries.resize(entries->size());
    std::string child_rel;
    for (size_t i = 0; i < entries->size(); ++i) {
      ReadEntry& r = f.entries[i];
      r.entry = std::move((*entries)[i]);
      const std::string& name = r.entry.name;
      if (S_ISDIR(r.entry.type)) {
        auto sub = std::make_unique<Folder>();
        sub->path = JoinChild(f.path, name);
        auto rel = WorkspaceRel(root_, sub->path);
        r.kind = ReadEntry::Kind::kFolder;
        if (!rel) {
          sub->bad_rel = rel.error();
          r.folder = std::move(sub);
          continue;
        }
        if (ShouldSkipByDefault(name, *rel, true) || (!allow_hidden_ && IsHidden(*rel)) ||
            LastMatchExcludes(*chain, *rel, true)) {
          r.kind = ReadEntry::Kind::kLeftOutDir;
          continue;
        }
        sub->rel = std::move(*rel);
        sub->position.reserve(f.position.size() + 1);
        sub->position = f.position;
        sub->position.push_back(static_cast<uint32_t>(i));
        sub->chain = chain;
        found.push_back(sub.get());
        r.folder = std::move(sub);
        continue;
      }
      if (at_root) {
        child_rel.assign(name);
      } else {
        child_rel.assign(f.rel);
        child_rel += '/';
        child_rel += name;
      }
      const bool hidden = dir_hidden || name.starts_with('.');
      if (ShouldSkipByDefault(name, child_rel, false) || (!allow_hidden_ && hidden) ||
          LastMatchExcludes(*chain, child_rel, false)) {
        r.kind = ReadEntry::Kind::kLeftOutFile;
      }
    }
  }

  // WalkWorkspaceDir from the point where the folder counts as scanned.
  Status Replay(Folder& f, WalkStats& stats) {
    ++stats.scanned_dirs;
    Await(f);
    if (f.before_visit) return Fail(*f.before_visit);
    if (f.rel != ".") {
      const std::string name = internal::Base(f.path);
      if (Status v = visit_(f.path, f.rel, DirEntry(name, f.info), stats); !v) return v;
    }
    if (f.after_visit) return Fail(*f.after_visit);
    Status st;
    for (ReadEntry& r : f.entries) {
      if (ContextEnded(ctx_, &st)) return st;
      switch (r.kind) {
        case ReadEntry::Kind::kLeftOutDir:
          if (ContextEnded(ctx_, &st)) return st;
          ++stats.skipped_dirs;
          ++stats.ignored_dirs;
          break;
        case ReadEntry::Kind::kFolder:
          if (ContextEnded(ctx_, &st)) return st;
          if (r.folder->bad_rel) return Fail(*r.folder->bad_rel);
          if (st = Replay(*r.folder, stats); !st) return st;
          // Read and replayed with everything below it: no thread holds it any more.
          r.folder.reset();
          break;
        case ReadEntry::Kind::kLeftOutFile:
          CountLeftOutFile(stats, r.entry.name);
          break;
        case ReadEntry::Kind::kVisit:
          child_.assign(f.path);
          if (!f.path.ends_with('/')) child_ += '/';
          child_ += r.entry.name;
          if (f.rel == ".") {
            child_rel_.assign(r.entry.name);
          } else {
            child_rel_.assign(f.rel);
            child_rel_ += '/';
            child_rel_ += r.entry.name;
          }
          ++stats.scanned_files;
          st = visit_(child_, child_rel_, DirEntry(r.entry.name, r.entry.type, child_), stats);
          if (!st) return st;
          break;
      }
    }
    return Ok();
  }

  // Until the folder is read: by the calling thread itself when no reader has taken it yet.
  void Await(Folder& f) {
    if (!f.done.load(std::memory_order_acquire)) {
      bool mine = false;
      {
        std::lock_guard lock(mu_);
        if (f.queued) {
          queue_.erase(&f);
          f.queued = false;
          ahead_.fetch_add(1, std::memory_order_relaxed);
          mine = true;
        }
      }
      if (mine) {
        Read(f);
      } else {
        // A folder is read in tens of microseconds: a short spin spares both threads a system
        // call.
        for (int i = 0; i < kSpins && !f.done.load(std::memory_order_acquire); ++i) {
          if (i % 64 == 63) std::this_thread::yield();
        }
        if (!f.done.load(std::memory_order_acquire)) {
          std::unique_lock lock(done_mu_);
          awaiting_ = true;
          done_cv_.wait(lock, [&] { return f.done.load(std::memory_order_acquire); });
          awaiting_ = false;
        }
      }
    }
    // Readers held back by the bound go on once it is no longer reached.
    if (ahead_.fetch_sub(1, std::memory_order_relaxed) == kReadAhead) Wake();
  }

  // Wakes a reader when one sleeps and none is already being woken.
  void Wake() {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (idle_ > waking_) {
        ++waking_;
        wake = true;
      }
    }
    if (wake) work_cv_.notify_one();
  }

  void Queue(const std::vector<Folder*>& found) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      for (Folder* f : found) {
        f->queued = true;
        queue_.insert(f);
      }
      if (idle_ > waking_) {
        ++waking_;
        wake = true;
      } else if (idle_ == 0 && threads_.size() < max_threads_) {
        try {
          threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
          // Fewer readers: the calling thread reads what is left.
        }
      }
    }
    if (wake) work_cv_.notify_one();
  }

  bool CanTake() const {
    return !queue_.empty() && ahead_.load(std::memory_order_relaxed) < kReadAhead;
  }

  void Work() {
    for (;;) {
      Folder* f = nullptr;
      bool more = false;
      {
        std::unique_lock lock(mu_);
        while (!stop_ && !CanTake()) {
          ++idle_;
          work_cv_.wait(lock);
          --idle_;
          if (waking_ > 0) --waking_;
        }
        if (stop_) return;
        f = *queue_.begin();
        queue_.erase(queue_.begin());
        f->queued = false;
        ahead_.fetch_add(1, std::memory_order_relaxed);
        if (CanTake() && idle_ > waking_) {
          ++waking_;
          more = true;
        }
      }
      if (more) work_cv_.notify_one();
      Read(*f);
    }
  }

  void Stop() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    work_cv_.notify_all();
    threads.clear();  // joins
  }

  const ContextPtr& ctx_;
  const std::string& root_;
  const bool allow_hidden_;
  const WalkVisitor& visit_;
  const size_t max_threads_;
  // The folders read so far; they go only after the readers have stopped.
  std::unique_ptr<Folder> start_;

  std::mutex mu_;
  CondVar work_cv_;
  std::set<Folder*, EarlierInWalk> queue_;  // waiting to be read; guarded by mu_
  std::atomic<int64_t> ahead_{0};       // folders taken and not replayed
  int idle_ = 0;                         // readers asleep; guarded by mu_
  int waking_ = 0;                       // readers woken and not yet running; guarded by mu_
  bool stop_ = false;                    // guarded by mu_
  std::vector<std::jthread> threads_;    // guarded by mu_
  std::mutex done_mu_;
  CondVar done_cv_;
  bool awaiting_ = false;  // guarded by done_mu_

  // Reused from entry to entry by the calling thread; the visitor sees them only during its call.
  std::string child_;
  std::string child_rel_;
};

// WalkWorkspaceDir for the start folder, its folders read by up to `readers` threads.
Status WalkParallel(const ContextPtr& ctx, const std::string& root, const std::string& dir,
                    bool allow_hidden, const WalkVisitor& visit, int readers, WalkStats& stats) {
  Status st;
  if (ContextEnded(ctx, &st)) return st;
  auto rel = WorkspaceRel(root, dir);
  if (!rel) return Fail(rel.error());
  if (*rel != ".") {
    // No .gitignore applies to the start folder.
    const std::string name = internal::Base(dir);
    if (ShouldSkipByDefault(name, *rel, true) || (!allow_hidden && IsHidden(*rel))) {
      ++stats.skipped_dirs;
      ++stats.ignored_dirs;
      return Ok();
    }
  }
  ParallelWalk walk(ctx, root, allow_hidden, visit, readers);
  return walk.Run(dir, *rel, stats);
}

int WalkReaders(int readers) {
  if (readers > 0) return readers;
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxWalkReaders);
}

}  // namespace

WalkResult WalkWorkspace(const ContextPtr& ctx, std::string_view root, std::string_view start,
                         bool allow_hidden, const WalkVisitor& visit, int readers) {
  WalkResult out;
  const std::string r = internal::NormalizeRoot(root);
  const std::string s = internal::NormalizeRoot(start);
  auto info = internal::Stat(s);
  if (!info) {
    out.status = Fail(info.error());
    return out;
  }
  auto keep = [&](Status st) {
    if (!st && !Is(st.error(), kStopWalk)) out.status = std::move(st);
  };
  if (S_ISDIR(info->st_mode)) {
    readers = WalkReaders(readers);
    if (readers == 1) {
      GitignoreChain patterns;
      keep(WalkWorkspaceDir(ctx, r, s, patterns, allow_hidden, visit, out.stats));
    } else {
      keep(WalkParallel(ctx, r, s, allow_hidden, visit, readers, out.stats));
    }
    return out;
  }
  auto rel = WorkspaceRel(r, s);
  if (!rel) {
    out.status = Fail(rel.error());
    return out;
  }
  const std::string name = internal::Base(s);
  if (ShouldSkipByDefault(name, *rel, false) || (!allow_hidden && IsHidden(*rel))) {
    CountLeftOutFile(out.stats, name);
    return out;
  }
  ++out.stats.scanned_files;
  keep(visit(s, *rel, DirEntry(name, *info), out.stats));
  return out;
}

}  // namespace orvello::tools::builtin
