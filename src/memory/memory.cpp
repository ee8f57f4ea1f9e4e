/*
 * Offloads long content to per-session files under a root folder and reads it back by id. Save
 * turns the session, turn and source into path elements and names the file after a SHA-256 prefix.
 * It writes through a uniquely named temporary file and a rename, then returns a MemoryRef and a
 * head-and-tail projection. Read cleans an id, keeps it inside the root and reads the whole file,
 * replacing malformed UTF-8. The only state is root_, set once in the constructor.
 */
#include "memory/memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/syserr.h"
#include "base/text.h"
#include "base/time.h"
#include "storage/storage.h"

namespace orvello::memory {

namespace {

constexpr mode_t kContentFileMode = 0600;
constexpr std::string_view kNotConfigured = "memory store is not configured";


bool IsSegmentByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// path lies below root (not at it).
bool Inside(const std::string& root, const std::string& path) {
  // With root "/a", the path "/ab/x" starts with "/a" but is refused because the byte after the
  // root is "b", not "/"; "/a" itself fails the size test.
  if (root.ends_with('/')) return path.size() > root.size() && path.starts_with(root);
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "x" gives ".", "/x" gives "/", "a/b" gives "a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Appends the characters of s, each malformed byte as U+FFFD.
void AppendValid(std::string& out, std::string_view s) {
  while (!s.empty()) {
    text::DecodedRune r = text::DecodeRune(s);
    // Only a one-byte error is malformed input; a correctly encoded U+FFFD decodes with size 3 and
    // is copied unchanged.
    if (r.rune == text::kRuneError && r.size == 1) {
      text::AppendRune(out, text::kRuneError);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
}

// Writes data under a temporary name of its own beside path and renames it over path, so
// concurrent saves of one name never share a temporary file and a reader never sees a part.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = ParentOf(path);
  const std::string base = path.substr(path.find_last_of('/') + 1);
  std::string tmp;
  int fd = -1;
  // With O_EXCL, a clash with another save's temporary name fails with EEXIST; that is the only
  // error that retries, with up to 16 fresh names. NewRandomID stands in for the suffix when
  // RandomHex fails.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    Result<std::string> suffix = RandomHex(8);
    tmp = dir + "/." + base + ".tmp-" + (suffix ? *suffix : NewRandomID());
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(PathError("open", tmp, errno));

  std::optional<Error> failure;
  // fchmod sets the mode exactly, since the mode passed to open is reduced by the process umask.
  if (::fchmod(fd, mode) != 0) {
    failure = PathError("chmod", tmp, errno);
  } else if (int err = WriteAll(fd, data); err != 0) {
    failure = PathError("write", tmp, err);
  } else if (::fsync(fd) != 0) {
    failure = PathError("sync", tmp, errno);
  }
  // close always runs to release the descriptor, but its error is reported only when nothing
  // failed before it.
  int close_err = ::close(fd) == 0 ? 0 : errno;
  if (!failure && close_err != 0) failure = PathError("close", tmp, close_err);
  if (!failure && ::rename(tmp.c_str(), path.c_str()) != 0) {
    failure = LinkError("rename", tmp, path, errno);
  }
  // Any failure, including a failed rename, removes the temporary file.
  if (failure) {
    ::unlink(tmp.c_str());
    return Fail(*failure);
  }
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  // The fstat size only reserves space; the loop reads until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

namespace internal {

std::string SanitizeSegment(std::string_view input) {
  std::string_view trimmed = text::TrimSpace(input);
  if (trimmed.empty()) return "";
  std::string out;
  out.reserve(trimmed.size());
  bool in_run = false;
  // Every byte outside the set, each byte of a multibyte character included, joins one run: in
  // "a中/_b" the run "中/" becomes one "_" and the following "_b" is kept, giving "a__b".
  for (char c : trimmed) {
    if (IsSegmentByte(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  // Trimming comes before truncation: "-" plus 85 "y" plus "!" trims to 85 "y", then to 80.
  const size_t first = out.find_first_not_of("._-");
  if (first == std::string::npos) {
    out.clear();
  } else {
    out = out.substr(first, out.find_last_not_of("._-") - first + 1);
  }
  if (out.size() > kMaxSegmentBytes) out.resize(kMaxSegmentBytes);
  // Only non-blank input gets here, so "!!!" (sanitised to "_", trimmed to nothing) gets a
  // time-based name, while blank input already returned "".
  if (out.empty()) return "memory_" + std::to_string(Now().UnixNano());
  return out;
}

int64_t OriginalLines(std::string_view content) {
  // "a\nb\n" counts 3: a trailing line feed adds an empty last line.
  if (content.empty()) return 0;
  return static_cast<int64_t>(std::count(content.begin(), content.end(), '\n')) + 1;
}

std::string HeadTail(std::string_view content, const types::MemoryRef& ref) {
  const size_t count = text::RuneCount(content);
  if (count <= kProjectionMaxRunes) return std::string(content);

  // Characters are counted from the front, as the count above was.
  const size_t tail_from = count - kProjectionTailRunes;
  size_t head_end = 0;
  std::string_view rest = content;
  // One pass decodes tail_from characters from the front. head_end is the byte offset after the
  // 6,000th, always set because count exceeds 12,000. For 12,001 characters tail_from is 6,001 and
  // one character is omitted.
  for (size_t i = 0; i < tail_from; ++i) {
    const size_t size = text::DecodeRune(rest).size;
    if (i + 1 == kProjectionHeadRunes) head_end = content.size() - rest.size() + size;
    rest.remove_prefix(size);
  }
  const size_t tail_start = content.size() - rest.size();

  std::string out;
  out.reserve(head_end + (content.size() - tail_start) + 256);
  AppendValid(out, content.substr(0, head_end));
  out += "\n\n[Memory offload: ";
  out += ref.source;
  out += ", " + std::to_string(ref.bytes) + " bytes, " + std::to_string(ref.original_lines) +
         " lines. Middle omitted: " +
         std::to_string(count - kProjectionHeadRunes - kProjectionTailRunes) +
         " chars. Use read_memory with memory_id=" + text::Quote(ref.id) +
         " to inspect the full content.]\n\n";
  AppendValid(out, content.substr(tail_start));
  return out;
}

}  // namespace internal

// Counts bytes, not characters: 8,193 three-byte characters (24,579 bytes) are offloaded though
// well under the projection limit.
bool ShouldOffload(std::string_view content) { return content.size() > kOffloadThresholdBytes; }

Store::Store(std::string_view root) {
  if (!text::TrimSpace(root).empty()) root_ = path::Clean(root);
}

std::shared_ptr<Store> NewStore(std::string_view root) { return std::make_shared<Store>(root); }

Result<Projection> Store::Save(const ContextPtr& ctx, std::string_view content,
                               const SaveOptions& options) const {
  if (text::TrimSpace(root_).empty()) return Fail(std::string(kNotConfigured));
  // Cancellation is checked before any folder or file is made.
  if (ctx != nullptr) {
    if (auto err = ctx->Err()) return Fail(*err);
  }
  const std::string session = internal::SanitizeSegment(options.session_id);
  // SanitizeSegment gives "" only for blank input, so only a blank session id is refused.
  if (session.empty()) return Fail("memory save: session id is required");
  std::string turn = internal::SanitizeSegment(options.turn_id);
  if (turn.empty()) turn = "turn";
  std::string source = internal::SanitizeSegment(options.source);
  if (source.empty()) source = "content";

  const std::string digest = Sha256Hex(content);
  // The same content saved under the same session, turn and source maps to the same name, so a
  // repeat replaces the file.
  const std::string name =
      turn + "-" + source + "-" + digest.substr(0, kDigestPrefixDigits) + ".txt";
  const std::string rel = path::Join(session, name);
  const std::string full = path::Join(root_, rel);
  // The segments already hold no "/" and cannot be "..", since dots are trimmed from their ends.
  if (!Inside(root_, full)) return Fail("memory save: invalid path");

  if (Status st = storage::EnsurePrivateDir(ParentOf(full)); !st) return Fail(st.error());
  if (Status st = WriteFileAtomic(full, content, kContentFileMode); !st) return Fail(st.error());

  Projection out;
  // source keeps options.source as given: a blank source stays blank here while the file name uses
  // "content".
  out.ref = types::MemoryRef{
      .id = rel,
      .path = rel,
      .source = options.source,
      .projection = std::string(kProjectionHeadTail),
      .sha256 = digest,
      .bytes = static_cast<int64_t>(content.size()),
      .original_lines = internal::OriginalLines(content),
  };
  // Runs after ref is filled because the marker quotes its id, byte count and line count.
  out.content = internal::HeadTail(content, out.ref);
  return out;
}

Result<ReadResult> Store::Read(const ContextPtr& ctx, std::string_view memory_id) const {
  if (text::TrimSpace(root_).empty()) return Fail(std::string(kNotConfigured));
  if (ctx != nullptr) {
    if (auto err = ctx->Err()) return Fail(*err);
  }
  auto invalid = [&memory_id] { return Fail("invalid memory id " + text::Quote(memory_id)); };
  // A NUL would end the name early at the system call.
  if (memory_id.find('\0') != std::string_view::npos) return invalid();
  // Trimming and cleaning come first, so "  s/x.txt\n" and "./s/x.txt" name one file, and
  // "s/../../secret.txt" cleans to "../secret.txt" and is refused.
  const std::string rel = path::Clean(text::TrimSpace(memory_id));
  if (rel == "." || rel == ".." || rel.starts_with('/') || rel.starts_with("../")) {
    return invalid();
  }
  const std::string full = path::Join(root_, rel);
  // Repeats the confinement on the joined path and refuses the root itself.
  if (!Inside(root_, full)) return invalid();

  Result<std::string> data = ReadWholeFile(full);
  if (!data) return Fail(data.error());

  ReadResult out;
  if (text::ValidUTF8(*data)) {
    out.content = std::move(*data);
  } else {
    // Each malformed byte grows from 1 to 3 bytes, so the reserve is only a hint.
    out.content.reserve(data->size() + data->size() / 2);
    AppendValid(out.content, *data);
  }
  // The reference describes the content handed back, so that its digest and sizes can be
  // checked against it.
  out.ref = types::MemoryRef{
      .id = rel,
      .path = rel,
      .sha256 = Sha256Hex(out.content),
      .bytes = static_cast<int64_t>(out.content.size()),
      .original_lines = internal::OriginalLines(out.content),
  };
  return out;
}

std::string Pointer(const types::MemoryRef& ref) {
  // " tool_grep\n" prints as "tool_grep"; nothing left gives "content".
  std::string_view source = text::TrimSpace(ref.source);
  if (source.empty()) source = "content";
  return "[Memory archived: " + std::string(source) + ", " + std::to_string(ref.bytes) +
         " bytes, " + std::to_string(ref.original_lines) +
         " lines. Use read_memory with memory_id=" + text::Quote(ref.id) +
         " to inspect the full content.]";
}

}  // namespace orvello::memory
