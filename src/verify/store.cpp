/*
 * Keeps verify cases as one JSON file each under <dir>/cases and command output as text artifacts
 * under <dir>/artifacts. Ids pass ValidateID before they become file names, and each public call
 * first checks that the context has not ended. Case writes go through one mutex and an atomic
 * private write; artifacts are redacted of key-like text, written once to a new file and read back
 * with a byte limit and a truncation marker.
 */
#include "verify/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/fd.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "storage/storage.h"

namespace orvello::verify {

namespace {

// At most `limit` bytes of the file at path; errors in the file-system form.
Result<std::string> ReadFilePrefix(const std::string& path, size_t limit) {
  UniqueFd fd(OpenRetry(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  // Reads in chunks of up to 64 KiB, never asking for more than the bytes still allowed, so the
  // answer is at most limit bytes; EINTR is retried.
  while (data.size() < limit) {
    ssize_t n = ::read(fd.Get(), buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Turns an ended context into a failure with its error, so calls stop before touching the disk.
Status CheckContext(const ContextPtr& ctx) {
  if (auto err = ctx->Err()) return Fail(*err);
  return Ok();
}

const RE2& SecretKeyPattern() {
  static const RE2 re("sk-[A-Za-z0-9_-]{20,}", RE2::Latin1);
  return re;
}

const RE2& APIKeyAssignmentPattern() {
  // The first group keeps the api_key text with its quote, equals or space separators, so the
  // replacement rewrites only the 16 or more key characters after it.
  static const RE2 re(R"re((api_key["=\s]*["=]?["=]\s*["=]?)([A-Za-z0-9+/=_-]{16,}))re",
                      RE2::Latin1);
  return re;
}

}  // namespace

Status ValidateID(std::string_view id) {
  if (id.empty()) return Fail("id is required");
  // Slashes, backslashes and ".." would let an id joined into a path reach outside its folder.
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return Fail("invalid id " + text::Quote(id));
  }
  return Ok();
}

std::string RedactSecrets(std::string_view text) {
  std::string out(text);
  // Example: "sk-" followed by 20 or more letters, digits, '_' or '-' becomes "sk-REDACTED".
  RE2::GlobalReplace(&out, SecretKeyPattern(), "sk-REDACTED");
  RE2::GlobalReplace(&out, APIKeyAssignmentPattern(), "\\1REDACTED");
  return out;
}

std::shared_ptr<JSONStore> NewJSONStore(std::string dir) {
  return std::make_shared<JSONStore>(std::move(dir));
}

std::string JSONStore::CasePath(std::string_view id) const {
  return path::Join(path::Join(dir_, "cases"), std::string(id) + ".json");
}

Status JSONStore::WriteCaseLocked(const ContextPtr& ctx, const CaseRecord& c) {
  if (Status st = CheckContext(ctx); !st) return st;
  if (Status st = ValidateID(c.id); !st) return st;
  if (Status st = storage::EnsurePrivateDir(path::Join(dir_, "cases")); !st) return st;
  auto data = EncodeCaseFile(c);
  if (!data) return Fail(data.error());
  return storage::WriteFileAtomicPrivate(CasePath(c.id), *data);
}

Status JSONStore::CreateCase(const ContextPtr& ctx, const CaseRecord& c) {
  if (c.id.empty()) return Fail("case id is required");
  if (Status st = ValidateID(c.id); !st) return st;
  // The existence check and the write happen under the same lock, so two creates with one id
  // cannot both pass; lstat counts any entry, including a link, as existing.
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::lstat(CasePath(c.id).c_str(), &st) == 0) {
    return Fail("verify case " + c.id + " already exists");
  }
  return WriteCaseLocked(ctx, c);
}

Status JSONStore::UpdateCase(const ContextPtr& ctx, const CaseRecord& c) {
  // Writes over an existing file or creates a new one; unlike CreateCase it does not check for an
  // earlier case.
  std::lock_guard lock(mu_);
  return WriteCaseLocked(ctx, c);
}

Result<CaseRecord> JSONStore::GetCase(const ContextPtr& ctx, std::string_view id) {
  if (Status st = CheckContext(ctx); !st) return Fail(st.error());
  if (Status st = ValidateID(id); !st) return Fail(st.error());
  auto data = ReadFilePrefix(CasePath(id), std::numeric_limits<size_t>::max());
  if (!data) return Fail(Wrap(data.error(), "read verify case"));
  auto c = json::Decode<CaseRecord>(*data);
  if (!c) return Fail(Wrap(c.error(), "decode verify case"));
  return c;
}

Result<std::vector<CaseRecord>> JSONStore::ListCasesByTask(const ContextPtr& ctx,
                                                           std::string_view task_id) {
  if (Status st = CheckContext(ctx); !st) return Fail(st.error());
  const std::string folder = path::Join(dir_, "cases");
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return std::vector<CaseRecord>{};
      return Fail(Wrap(PathError("open", folder, errno), "list verify cases"));
    }
    // errno is cleared so that a null from readdir at the end of the folder can be told from a
    // failing readdir.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.ends_with(".json")) continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems leave d_type unknown, so lstat decides there; entries ending in .json
      // that are folders are skipped.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat(path::Join(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(Wrap(PathError("readdirent", folder, err), "list verify cases"));
  }
  // Sorted by file name, so the listing order does not depend on the folder's order.
  std::sort(names.begin(), names.end());

  std::vector<CaseRecord> cases;
  for (const std::string& name : names) {
    if (Status st = CheckContext(ctx); !st) return Fail(st.error());
    auto data = ReadFilePrefix(path::Join(folder, name), std::numeric_limits<size_t>::max());
    if (!data) return Fail(data.error());
    auto c = DecodeCaseOfTask(*data, task_id);
    // One unreadable or undecodable file fails the whole listing; records that DecodeCaseOfTask
    // leaves empty are skipped.
    if (!c) return Fail(c.error());
    if (*c) cases.push_back(std::move(**c));
  }
  return cases;
}

Result<std::string> JSONStore::WriteArtifact(const ContextPtr& ctx, std::string_view id,
                                             std::string_view bytes) {
  if (Status st = CheckContext(ctx); !st) return Fail(st.error());
  if (Status st = ValidateID(id); !st) return Fail(st.error());
  const std::string folder = path::Join(dir_, "artifacts");
  if (Status st = storage::EnsurePrivateDir(folder); !st) return Fail(st.error());
  const std::string target = path::Join(folder, std::string(id) + ".txt");
  // A new file per id: an existing file, or a link planted at the name, is never written
  // through.
  UniqueFd fd(OpenRetry(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        storage::kPrivateFileMode));
  if (!fd.Valid()) return Fail(PathError("open", target, errno));
  // The bytes are redacted before they are written; a failed write or close removes the partial
  // file so the id can be written again.
  if (int err = WriteAll(fd.Get(), RedactSecrets(bytes)); err != 0) {
    fd.Close();
    ::unlink(target.c_str());
    return Fail(PathError("write", target, err));
  }
  if (int err = fd.Close(); err != 0) {
    ::unlink(target.c_str());
    return Fail(PathError("close", target, err));
  }
  return std::string(id);
}

Result<std::string> JSONStore::ReadArtifact(const ContextPtr& ctx, std::string_view id,
                                            int64_t max_bytes) {
  if (Status st = CheckContext(ctx); !st) return Fail(st.error());
  if (Status st = ValidateID(id); !st) return Fail(st.error());
  if (max_bytes <= 0) max_bytes = kDefaultArtifactExcerpt;
  // One byte more than max_bytes is read to tell a file of exactly max_bytes from a longer one:
  // max_bytes 100 reads up to 101 bytes, and a 101-byte result is cut to 100 with
  // kArtifactTruncatedMarker appended. The comparison keeps max_bytes + 1 from overflowing size_t.
  const size_t limit = static_cast<uint64_t>(max_bytes) >= std::numeric_limits<size_t>::max()
                           ? std::numeric_limits<size_t>::max()
                           : static_cast<size_t>(max_bytes) + 1;
  auto data =
      ReadFilePrefix(path::Join(path::Join(dir_, "artifacts"), std::string(id) + ".txt"), limit);
  if (!data) return Fail(data.error());
  if (data->size() > static_cast<uint64_t>(max_bytes)) {
    data->resize(static_cast<size_t>(max_bytes));
    data->append(kArtifactTruncatedMarker);
  }
  return data;
}

}  // namespace orvello::verify
