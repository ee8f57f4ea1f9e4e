/*
 * Runs the update helper once: parses the command line into an UpdateRequest, derives the cache
 * folder, opens a log there, validates the request, waits for the old process to end, then
 * installs. Parsing checks names against the kOptions table, which also drives Usage, and
 * SetOption turns each value into its request field. The install copies the package into a new
 * private work folder under the cache while hashing it, and runs that copy only when the digest
 * matches. It then launches the new program detached and deletes the package. Run maps each
 * stage's failure to its own exit status and log line.
 */
#include "updater/helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "base/time.h"
#include "process/command.h"

// The process environment, passed to the relaunched program by posix_spawn.
extern char** environ;

namespace orvello::updater {
namespace {

// The type word only appears in the usage text; SetOption decides by name how a value is parsed.
struct OptionSpec {
  std::string_view name;
  std::string_view type;  // "int" or "string"
  std::string_view help;
};

// In name order, as the usage lists them.
constexpr OptionSpec kOptions[] = {
    {"launch", "string", "path to launch after update"},
    {"mode", "string", "install mode"},
    {"package", "string", "staged update package"},
    {"pid", "int", "Orvello process id to wait for"},
    {"sha256", "string", "SHA-256 of the update package from the signed manifest"},
    {"target", "string", "target app bundle or install directory"},
    {"version", "string", "version being installed"},
};

// A linear search; nullptr means the name is unknown, which ParseCommandLine reports as not
// defined.
const OptionSpec* FindOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Stores the value in the matching request field, so a repeated option overwrites the earlier one.
// Only -pid can fail: it writes its message to problem and returns false.
bool SetOption(UpdateRequest& req, std::string_view name, std::string value,
               std::string& problem) {
  if (name == "pid") {
    int64_t pid = 0;
    const char* end = value.data() + value.size();
    // from_chars must consume the whole string. For "12x" it stops at 'x', so p != end and parsing
    // fails. An empty value fails too, and a value beyond the int64 range gives
    // result_out_of_range.
    auto [p, ec] = std::from_chars(value.data(), end, pid);
    if (value.empty() || ec != std::errc() || p != end) {
      problem = "invalid value " + text::Quote(value) + " for flag -pid: parse error";
      return false;
    }
    req.pid = pid;
  } else if (name == "package") {
    req.package_path = std::move(value);
  } else if (name == "target") {
    req.target = std::move(value);
  } else if (name == "launch") {
    req.launch = std::move(value);
  } else if (name == "mode") {
    req.mode = std::move(value);
  } else if (name == "version") {
    req.version = std::move(value);
  } else if (name == "sha256") {
    req.sha256 = std::move(value);
  }
  return true;
}

// Exactly 64 hex digits in either case; the install step lowercases the expected digest before
// comparing, so uppercase passes both places.
bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Folders of the system, where only an administrator installs.
bool IsSystemLocation(const std::string& target) {
  // realpath resolves links, so a link into a system folder is judged by where it points. When
  // realpath fails, for example for a missing target, the cleaned path is used as it is.
  char resolved[PATH_MAX];
  std::string p = ::realpath(target.c_str(), resolved) != nullptr ? std::string(resolved)
                                                                   : path::Clean(target);
  if (p.empty() || p.front() != '/') return false;
  // Takes the first path component: "/usr/lib/x" gives "usr" and "/lib64/x" gives "lib64". A
  // relative path already returned false above.
  const size_t end = p.find('/', 1);
  const std::string top = p.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  static const char* const kSystemTops[] = {"usr", "opt", "bin", "sbin", "etc", "snap"};
  for (const char* t : kSystemTops) {
    if (top == t) return true;
  }
  // Matches lib, lib64 and any other top folder whose name begins with "lib".
  return top.starts_with("lib");
}

// Zero-pads to two digits; a value of 100 or more just prints longer, and the buffer holds it.
std::string TwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// A fixed-width YYYYMMDDhhmmss stamp for log names, so for four-digit years sorting by name is
// sorting by time.
std::string Stamp(const CivilTime& c) {
  return std::to_string(c.year) + TwoDigits(c.month) + TwoDigits(c.day) + TwoDigits(c.hour) +
         TwoDigits(c.minute) + TwoDigits(c.second);
}

// Removes a folder that holds only plain files (the private copy of the installer).
void RemoveFlatDir(const std::string& dir) {
  // Only unlinks entries; a subfolder would survive unlink, and rmdir would then leave the folder
  // in place.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      (void)::unlink(path::Join(dir, name).c_str());  // best effort: the folder goes next
    }
    ::closedir(d);
  }
  (void)::rmdir(dir.c_str());  // best effort: a leftover is private to this user
}

// Copies the package into a new private file, hashing what it copies, and answers the hex
// digest. The copy is what runs, so a package swapped after the check is never executed.
Result<std::string> CopyAndHash(const std::string& source, const std::string& dest) {
  // Reads the source by path; the copy, not the source, is what gets executed.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return Fail(PathError("open", source, errno));
  // O_EXCL with O_NOFOLLOW makes an existing file or link at dest fail the open instead of being
  // written through.
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.Valid()) return Fail(PathError("open", dest, errno));
  Sha256Hasher hasher;
  // A 64 KiB buffer. Each chunk is hashed and then written before the next read, so the digest
  // covers exactly the bytes in the copy.
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as an error.
      if (errno == EINTR) continue;
      return Fail(PathError("read", source, errno));
    }
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    hasher.Update(chunk);
    if (const int e = WriteAll(out.Get(), chunk); e != 0) return Fail(PathError("write", dest, e));
  }
  // Sets the execute bits through the open descriptor so the copy can run as the installer.
  if (::fchmod(out.Get(), 0700) != 0) return Fail(PathError("chmod", dest, errno));
  // The close result is checked so that a write error reported only at close still fails the copy.
  if (const int e = out.Close(); e != 0) return Fail(PathError("close", dest, e));
  return hasher.FinishHex();
}

// Starts program detached: a session of its own, standard streams on /dev/null, not waited
// for (it outlives the helper).
Status LaunchDetached(const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Opens /dev/null on descriptors 0, 1 and 2 in the child, so it holds none of the helper's
  // standard streams, which may be captured by its caller.
  for (int fd = 0; fd <= 2; fd++) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // An empty signal mask is set in the child, so signals the helper blocks are not blocked in the
  // new program.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // POSIX_SPAWN_SETSID puts the child in a new session, detached from the helper's terminal and
  // process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string arg0 = program;
  // argv needs a mutable char*, hence the copy into arg0.
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno. A missing program shows up here
  // as "fork/exec <path>: no such file or directory", as the tests expect.
  if (rc != 0) return Fail(PathError("fork/exec", program, rc));
  return Ok();
}

}  // namespace

// Each option becomes "  -name type" followed by a tab-indented help line, in table order.
std::string Usage() {
  std::string out = "Usage of orvello-updater:\n";
  for (const auto& o : kOptions) {
    out += "  -" + std::string(o.name) + " " + std::string(o.type) + "\n    \t" +
           std::string(o.help) + "\n";
  }
  return out;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    // An argument shorter than two characters, or one without a leading dash, stops parsing; "-"
    // and "rest" both end the options.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    std::string_view name = arg.substr(1);
    // A second dash is allowed, so "-pid" and "--pid" are the same option.
    if (name.starts_with('-')) {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--"
    }
    // Three dashes leave a name starting with '-' and are rejected, as is "-=x", which has no
    // name.
    if (name.empty() || name.starts_with('-') || name.starts_with('=')) {
      parsed.kind = ParsedCommandLine::Kind::kError;
      parsed.problem = "bad flag syntax: " + std::string(arg);
      return parsed;
    }
    std::optional<std::string> value;
    // "--pid=42" splits into name "pid" and value "42". "--pid=" gives an empty value, which the
    // pid parser then rejects.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Help returns as soon as it is reached: options before it have already been checked, and
    // later ones are not looked at.
    if (name == "h" || name == "help") {
      parsed.kind = ParsedCommandLine::Kind::kHelp;
      return parsed;
    }
    if (FindOption(name) == nullptr) {
      parsed.kind = ParsedCommandLine::Kind::kError;
      parsed.problem = "flag provided but not defined: -" + std::string(name);
      return parsed;
    }
    // Without "=", the next argument is taken as the value even when it starts with a dash.
    if (!value) {
      if (i + 1 >= args.size()) {
        parsed.kind = ParsedCommandLine::Kind::kError;
        parsed.problem = "flag needs an argument: -" + std::string(name);
        return parsed;
      }
      value = args[++i];
    }
    if (!SetOption(parsed.request, name, std::move(*value), parsed.problem)) {
      parsed.kind = ParsedCommandLine::Kind::kError;
      return parsed;
    }
  }
  return parsed;
}

// The checks run in a fixed order and only the first failure is reported; the validation test
// relies on that order.
Status Validate(const UpdateRequest& req) {
  if (req.pid <= 0) return Fail("pid is required");
  if (req.package_path.empty() || req.target.empty() || req.launch.empty() || req.mode.empty()) {
    return Fail("package, target, launch, and mode are required");
  }
  struct stat st {};
  // stat only shows the path exists; opening it for reading happens later in CopyAndHash.
  if (::stat(req.package_path.c_str(), &st) != 0) {
    return Fail(Wrap(PathError("stat", req.package_path, errno), "package is not readable"));
  }
  if (req.mode == "darwin-app-zip") return Fail("darwin-app-zip can only run on macOS");
  if (req.mode == "windows-user-installer") {
    return Fail("windows-user-installer can only run on Windows");
  }
  // The comparison is exact, so case or trailing whitespace makes a mode unsupported; for example,
  // "zip\n" is rejected.
  if (req.mode != kLinuxUserInstaller) {
    return Fail("unsupported install mode " + text::Quote(req.mode));
  }
  // IsWritableDir also fails for a missing target, so a missing folder gets the same
  // administrator-level message.
  if (IsSystemLocation(req.target) || !IsWritableDir(req.target)) {
    return Fail("refusing to update an administrator-level install");
  }
  if (!IsHexDigest(req.sha256)) return Fail("sha256 must be 64 hexadecimal digits");
  return Ok();
}

bool ProcessRunning(int64_t pid) {
  // pid_t is cast from this value below, so ids outside 1..INT32_MAX cannot name a process and
  // count as ended.
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 only tests existence. EPERM means the process exists but belongs to another user, so
  // only ESRCH counts as gone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // It exists (or belongs to someone else); a zombie has ended all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;  // cannot tell: fail closed
  // The command name in parentheses may contain ')' or spaces, so the last ')' is searched for.
  // The state letter comes two characters later: "12 (sh) Z 1 ..." gives 'Z'.
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return true;
  const char state = line[paren + 2];
  // Z is a zombie and X is dead; every other state counts as running.
  return state != 'Z' && state != 'X';
}

Status WaitForProcessExit(int64_t pid, Duration timeout, Duration poll_interval) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  // A pidfd names this very process for the whole wait, so a recycled pid cannot keep us
  // waiting or end the wait early; it turns readable once the process has ended.
  if (pid > 0 && pid <= INT32_MAX) {
    // Calls pidfd_open through the raw syscall with flags 0; on failure the result is -1 and errno
    // says why.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    // ESRCH means no such process, so the wait is already over. Any other failure, such as a
    // kernel without pidfd_open, falls through to the polling loop below.
    if (!pidfd.Valid() && errno == ESRCH) return Ok();
    if (pidfd.Valid()) {
      for (;;) {
        // Rounded up: poll may wake a little early, and the loop only ends at the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{pidfd.Get(), POLLIN, 0};
        // A negative remainder is clamped to 0; a negative poll timeout would block with no limit.
        const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        // A pidfd turns readable once the process has ended, and a zombie counts as ended.
        if (n > 0) return Ok();
        if (n < 0 && errno == EINTR) continue;
        // A timeout, or an error other than EINTR, goes round again until the deadline has passed.
        if (Clock::now() >= deadline) break;
      }
      return Fail("timed out waiting for Orvello to exit");
    }
  }
  // Fallback: check, then sleep poll_interval, so the deadline can be overshot by up to one
  // interval. A pid <= 0 counts as ended here.
  for (;;) {
    if (!ProcessRunning(pid)) return Ok();
    if (Clock::now() >= deadline) return Fail("timed out waiting for Orvello to exit");
    std::this_thread::sleep_for(poll_interval);
  }
}

bool IsWritableDir(const std::string& dir) {
  const std::string probe = path::Join(dir, ".orvello-update-write-test");
  // With O_EXCL, an existing probe or a link in its place fails the open. That counts as not
  // writable, and nothing the helper did not create is unlinked.
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return false;
  fd.Close();
  (void)::unlink(probe.c_str());  // the probe was ours; a leftover is harmless
  return true;
}

void PruneLogs(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> logs;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !name.ends_with(".log")) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW judges the entry itself: folders named *.log are kept, while files and
    // symbolic links are candidates.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    logs.push_back(name);
  }
  ::closedir(d);
  // Name order is age order for stamped logs. With five logs, i runs 0, 1, 2 (i + 2 < 5), so the
  // three oldest go and two stay.
  std::sort(logs.begin(), logs.end());
  // Writing i + 2 < size rather than i < size - 2 avoids unsigned wrap-around when there are fewer
  // than two logs.
  for (size_t i = 0; i + 2 < logs.size(); i++) {
    (void)::unlink(path::Join(folder, logs[i]).c_str());  // errors ignored: pruning is tidying
  }
}

// On any setup failure fd_ stays -1, so Log does nothing, and Run still goes on.
Logger::Logger(const std::string& cache_dir) {
  const std::string folder = path::Join(cache_dir, "logs");
  // The cache must be ours before anything is written there.
  if (!PreparePrivateDir(cache_dir) || !PreparePrivateDir(folder)) return;
  PruneLogs(folder);
  // The stamp has one-second resolution; two runs in the same second share a file, and O_APPEND
  // adds to it rather than truncating it.
  path_ = path::Join(folder, "update-" + Stamp(Now().Civil()) + ".log");
  // Mode 0600 applies only when the file is created; O_NOFOLLOW refuses a symbolic link at the log
  // path.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) path_.clear();
}

Logger::~Logger() { Close(); }

void Logger::Log(std::string_view msg) {
  if (fd_ < 0) return;
  const CivilTime c = Now().Civil();
  // The prefix "YYYY/MM/DD hh:mm:ss " is always 20 characters before the message; the tests strip
  // exactly that.
  std::string line = std::to_string(c.year) + "/" + TwoDigits(c.month) + "/" + TwoDigits(c.day) +
                     " " + TwoDigits(c.hour) + ":" + TwoDigits(c.minute) + ":" +
                     TwoDigits(c.second) + " " + std::string(msg) + "\n";
  (void)WriteAll(fd_, line);  // a log that cannot be written never stops the run
}

// Resets fd_ to -1, so the destructor after an explicit Close does nothing.
void Logger::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status InstallLinuxUserInstaller(Logger& log, const UpdateRequest& req,
                                 const std::string& cache_dir) {
  // 1. The installer runs from a private copy that matched the signed digest.
  if (auto st = PreparePrivateDir(cache_dir); !st) return st;
  // A random suffix gives each run a new work folder. mkdir below fails on an existing one instead
  // of reusing it.
  auto suffix = RandomHex(8);
  if (!suffix) return Fail(suffix.error());
  const std::string work = path::Join(cache_dir, "install-" + *suffix);
  if (::mkdir(work.c_str(), 0700) != 0) return Fail(PathError("mkdir", work, errno));
  // The destructor removes the work folder and the installer copy on every return after this
  // point, including success.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { RemoveFlatDir(dir); }
  } cleanup{work};
  const std::string installer = path::Join(work, "installer");
  auto digest = CopyAndHash(req.package_path, installer);
  if (!digest) return Fail(Wrap(digest.error(), "copy update package"));
  // The expected digest is trimmed and lowercased, so a value with spaces or uppercase digits
  // still matches the computed one.
  if (*digest != text::ToLower(text::TrimSpace(req.sha256))) {
    return Fail("update asset sha256 mismatch");
  }

  // 2. Silent install into the target folder.
  process::Command cmd;
  // Runs the verified copy, never req.package_path. With target "/home/u/app" the last argument is
  // "/D=/home/u/app".
  cmd.argv = {installer, "/S", "/D=" + req.target};
  cmd.stdout_to = process::Output::Capture(1 << 20, 1 << 20);
  // Standard error is merged into the captured output, so everything the installer printed can go
  // into the error message.
  cmd.stderr_to = process::Output::SameAsStdout();
  process::HideWindow(&cmd);
  const process::RunResult run = process::Run(Background(), cmd);
  if (run.error) {
    const std::string output(text::TrimSpace(run.stdout_buf.String()));
    // A failing installer gives for example "run installer: exit status 1: boom", with its trimmed
    // output after the error.
    return Fail(WrapText(*run.error, "run installer: " + run.error->Message() + ": " + output));
  }

  // 3. The new version, detached.
  if (auto st = LaunchDetached(req.launch); !st) return Fail(Wrap(st.error(), "launch Orvello"));

  // 4. The package has served its purpose.
  if (::unlink(req.package_path.c_str()) != 0 && errno != ENOENT) {
    // Deletion comes only after a successful launch, so every earlier failure keeps the package. A
    // package that is already gone (ENOENT) is ignored, and other failures are only logged while
    // the result stays Ok.
    log.Log("cleanup package failed: " + PathError("remove", req.package_path, errno).Message());
  }
  return Ok();
}

int Run(const std::vector<std::string>& args, const RunOptions& options) {
  // With no sink given, messages go straight to standard error.
  auto err_out = options.error_output
                     ? options.error_output
                     : [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  const ParsedCommandLine parsed = ParseCommandLine(args);
  switch (parsed.kind) {
    case ParsedCommandLine::Kind::kHelp:
      err_out(Usage());
      return 0;
    case ParsedCommandLine::Kind::kError:
      // The cache and log are only created after parsing succeeds, so a bad command line or -h
      // writes no files and reports only to the sink.
      err_out(parsed.problem + "\n" + Usage());
      return 2;
    case ParsedCommandLine::Kind::kRun:
      break;
  }
  const UpdateRequest& req = parsed.request;
  const std::string cache_dir = UpdateCacheDir(options.getenv);
  // Opened before validation so that an invalid request is still logged.
  Logger log(cache_dir);
  if (auto st = Validate(req); !st) {
    log.Log("invalid update request: " + st.error().Message());
    return 2;
  }
  // Waits before installing so the installer does not replace files of a program that is still
  // running.
  if (auto st = WaitForProcessExit(req.pid, options.exit_timeout, options.poll_interval); !st) {
    log.Log("wait for Orvello exit: " + st.error().Message());
    return 3;
  }
  if (auto st = InstallLinuxUserInstaller(log, req, cache_dir); !st) {
    log.Log("install failed: " + st.error().Message());
    return 4;
  }
  log.Log("update installed successfully");
  return 0;
}

}  // namespace orvello::updater
