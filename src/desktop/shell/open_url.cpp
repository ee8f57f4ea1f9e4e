/*
 * Validates addresses and starts external programs detached. CheckOpenTarget accepts http or https
 * with a host, or a file: address of an existing directory, and answers the parser's normalized
 * text. OpenExternal passes that text as the single argument to SpawnDetached. SpawnDetached forks
 * twice and resets the grandchild's signals and descriptors before execv. It learns of an exec
 * failure through a close-on-exec pipe that carries errno back.
 */
#include "desktop/shell/open_url.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fd.h"
#include "desktop/shell/assets.h"
#include "base/syserr.h"
#include "net/url.h"
#include "process/command.h"

namespace orvello::desktop::shell {

namespace {

constexpr std::string_view kUnsupported =
    "open url: only http, https and folder addresses can be opened";

Error SysError(const std::string& op, int code) { return Error(op + ": " + ErrnoText(code)); }

// Closes every descriptor from `first` on except `keep`. Async-signal-safe.
void CloseFrom(int first, int keep) {
#ifdef SYS_close_range
  // Closes in at most two close_range calls around `keep`: with first 3 and keep 5, it closes
  // 3..4, then 6 upward. When keep == first, the lower range is skipped. A failing or unavailable
  // call falls through to the loop.
  if (keep >= first) {
    if ((keep == first || ::syscall(SYS_close_range, first, keep - 1, 0) == 0) &&
        ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) {
      return;
    }
  } else if (::syscall(SYS_close_range, first, ~0U, 0) == 0) {
    return;
  }
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  // An unknown or very large limit is capped so the loop stays bounded.
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace

Result<std::string> CheckOpenTarget(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Fail(std::string(kUnsupported));
  }
  auto parsed = net::URL::Parse(url);
  if (!parsed) return Fail(std::string(kUnsupported));
  std::string scheme = parsed->Scheme();
  if (scheme == "http" || scheme == "https") {
    if (parsed->Host().empty()) return Fail(std::string(kUnsupported));
    return parsed->String();
  }
  if (scheme == "file") {
    std::string host = parsed->Host();
    if (!host.empty() && host != "localhost") return Fail(std::string(kUnsupported));
    // stat sees the percent-decoded path (%20 becomes a space), while the answer is the encoded
    // address.
    auto path = DecodeURLPath(parsed->Path());
    if (!path || path->empty() || path->front() != '/') return Fail(std::string(kUnsupported));
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail("open url: not an existing folder");
    }
    return parsed->String();
  }
  return Fail(std::string(kUnsupported));
}

Status OpenExternal(std::string_view url, const std::string& opener) {
  auto target = CheckOpenTarget(url);
  if (!target) return Fail(target.error());
  if (auto st = SpawnDetached({opener, *target}); !st) {
    return Fail(Wrap(st.error(), "open url"));
  }
  return Ok();
}

Status SpawnDetached(const std::vector<std::string>& argv) {
  auto path = process::LookPath(argv.at(0));
  if (!path) return Fail(path.error());
  // Everything the children need is made before fork: after it, only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  pid_t child = ::fork();
  if (child < 0) return Fail(SysError("fork", errno));
  if (child == 0) {
    // The middle child starts the program in a new session and leaves at once, so the program
    // is reparented and never becomes a zombie of ours.
    ::setsid();
    pid_t grandchild = ::fork();
    // The middle child's exit status tells the parent whether the second fork worked: 1 on
    // failure, 0 otherwise.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Dispositions set to ignore survive execv, so each one is reset to default.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    int report = pipe_fds[1];
    // Every other descriptor goes; the report pipe closes itself on exec.
    CloseFrom(3, report);
    ::execv(path->c_str(), args.data());
    int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }
  // Dropping our write end lets the read below see end of file once the grandchild has exec'd or
  // exited; without it the read would block.
  write_end.Close();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  // A full int is the exec errno. Zero bytes means exec succeeded or no grandchild ran, and the
  // exit status separates those two. The errno is checked first because the middle child exits 0
  // even when exec fails.
  do {
    n = ::read(read_end.Get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) return Fail(SysError("exec " + *path, err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("start " + *path + ": fork failed");
  return Ok();
}

}  // namespace orvello::desktop::shell
