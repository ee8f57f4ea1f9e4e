#include "process/command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "base/sync.h"
#include "process/leftovers.h"

extern char** environ;

namespace orvello::process {

namespace {

using Clock = std::chrono::steady_clock;

// The lower-case errno text, as system errors read elsewhere in our messages
// ("no such file or directory").
std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The lower-case signal name ("killed", "terminated", "segmentation fault").
std::string SignalText(int sig) {
  const char* desc = sigdescr_np(sig);
  std::string text = desc != nullptr ? desc : "signal " + std::to_string(sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("create pipe: " + ErrnoText(errno));
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return Ok();
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Result<UniqueFd> OpenDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Fail("open /dev/null: " + ErrnoText(errno));
  return UniqueFd(fd);
}

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::eaccess(path.c_str(), X_OK) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// A write to the stdin pipe of a child that has stopped reading must fail with EPIPE, not
// kill us: SIGPIPE is blocked for this thread around the write and a signal raised by it is
// taken back before the mask is restored.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

std::vector<std::string> BuildEnv(const Command& cmd) {
  std::vector<std::string> env;
  if (cmd.env) {
    env = *cmd.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [key, value] : cmd.env_overrides) {
    std::string prefix = key + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

// A descriptor the child is given; moved above 2 so that placing it on 0, 1 or 2 is always a
// real dup2 (which clears close-on-exec on the copy).
Result<UniqueFd> AboveStdio(UniqueFd fd) {
  if (fd.Get() > 2) return fd;
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail("duplicate descriptor: " + ErrnoText(errno));
  return UniqueFd(moved);
}

// What a started child hands to the loop that watches it.
struct Spawned {
  pid_t pid = 0;
  std::string run_mark;  // with end_leftovers
  UniqueFd pidfd;
  UniqueFd stdin_w;
  UniqueFd stdout_r;
  UniqueFd stderr_r;
  Clock::time_point started_at;
};

Result<Spawned> SpawnChild(const Command& cmd) {
  if (cmd.argv.empty() && cmd.path.empty()) return Fail("exec: no command");
  std::string program = cmd.path.empty() ? cmd.argv[0] : cmd.path;
  // A name is searched on PATH; a path is checked, so that a file that cannot be run gives
  // the same clear error as a name that is not found.
  auto found = LookPath(program);
  if (!found) return Fail(found.error());
  program = *found;
  if (!cmd.dir.empty()) {
    // posix_spawn answers the same errno for a bad folder as for a bad program; telling them
    // apart here keeps the error clear.
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0)
      return Fail("chdir " + cmd.dir + ": " + ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return Fail("chdir " + cmd.dir + ": " + ErrnoText(ENOTDIR));
  }

  Spawned s;
  UniqueFd child_in, child_out, child_err;
  bool need_stdin_pipe = cmd.stdin_data.has_value() && !cmd.stdin_data->empty();
  if (need_stdin_pipe) {
    if (auto st = MakePipe(child_in, s.stdin_w); !st) return Fail(st.error());
    SetNonBlocking(s.stdin_w.Get());
  } else {
    auto null_in = OpenDevNull(O_RDONLY);
    if (!null_in) return Fail(null_in.error());
    child_in = std::move(*null_in);
  }

  auto open_output = [](const Output& out, UniqueFd& child_end, UniqueFd& our_end) -> Status {
    switch (out.kind) {
      case Output::Kind::kDiscard: {
        auto null_out = OpenDevNull(O_WRONLY);
        if (!null_out) return Fail(null_out.error());
        child_end = std::move(*null_out);
        return Ok();
      }
      case Output::Kind::kCapture:
        if (auto st = MakePipe(our_end, child_end); !st) return st;
        SetNonBlocking(our_end.Get());
        return Ok();
      case Output::Kind::kFile: {
        if (out.fd < 0) return Fail("output descriptor is not open");
        int dup = ::fcntl(out.fd, F_DUPFD_CLOEXEC, 3);
        if (dup < 0) return Fail("duplicate output descriptor: " + ErrnoText(errno));
        child_end = UniqueFd(dup);
        return Ok();
      }
      case Output::Kind::kSameAsStdout:
        return Fail("standard output cannot follow itself");
    }
    return Fail("unknown output kind");
  };
  if (auto st = open_output(cmd.stdout_to, child_out, s.stdout_r); !st) return Fail(st.error());
  bool err_follows_out = cmd.stderr_to.kind == Output::Kind::kSameAsStdout;
  if (!err_follows_out) {
    if (auto st = open_output(cmd.stderr_to, child_err, s.stderr_r); !st) return Fail(st.error());
  }
  for (UniqueFd* fd : {&child_in, &child_out, &child_err}) {
    if (!fd->Valid()) continue;
    auto moved = AboveStdio(std::move(*fd));
    if (!moved) return Fail(moved.error());
    *fd = std::move(*moved);
  }

  // Everything the child needs is built before the spawn: the child side of posix_spawn
  // allocates nothing.
  std::vector<std::string> env = BuildEnv(cmd);
  if (cmd.end_leftovers) {
    internal::BecomeSubreaper();
    s.run_mark = internal::NewRunMark();
    std::string prefix = std::string(internal::kRunMarkVariable) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + s.run_mark);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv.empty() ? std::vector<std::string>{program} : cmd.argv;
  std::vector<char*> argvp;
  argvp.reserve(args.size() + 1);
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, child_in.Get(), 0);
  posix_spawn_file_actions_adddup2(&actions, child_out.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_follows_out ? child_out.Get() : child_err.Get(),
                                   2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  // Descriptors that other code opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (cmd.own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, static_cast<short>(flags));

  s.started_at = Clock::now();
  int rc;
  {
    auto children = internal::LockChildren();
    rc = ::posix_spawn(&s.pid, program.c_str(), &actions, &attr, argvp.data(), envp.data());
    if (rc == 0) internal::RegisterChild(s.pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail("start " + program + ": " + ErrnoText(rc));

  // Without a pidfd (kernels before 5.3) the loop checks on the child at short intervals.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    s.pidfd = UniqueFd(pidfd);
  }
  return s;
}

}  // namespace

// Watches one started child: feeds its stdin, reads its pipes, enforces the time-out and the
// context, and reaps it. Loop runs on one thread (the caller's for Run, the waiter for
// Start); Kill may come from any other.
class Runner {
 public:
  Runner(const Command& cmd, Spawned spawned, ContextPtr ctx)
      : ctx_(std::move(ctx)),
        pid_(spawned.pid),
        own_session_(cmd.own_session),
        end_leftovers_(cmd.end_leftovers && cmd.own_session),
        run_mark_(std::move(spawned.run_mark)),
        timeout_(cmd.timeout),
        kill_grace_(cmd.kill_grace),
        wait_delay_(cmd.wait_delay),
        started_at_(spawned.started_at),
        pidfd_(std::move(spawned.pidfd)),
        stdin_w_(std::move(spawned.stdin_w)),
        stdout_r_(std::move(spawned.stdout_r)),
        stderr_r_(std::move(spawned.stderr_r)),
        stdin_data_(stdin_w_.Valid() ? *cmd.stdin_data : std::string()),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    result_.started = true;
    result_.pid = pid_;
    result_.stdout_buf = HeadTailBuffer(cmd.stdout_to.head_max, cmd.stdout_to.tail_max);
    result_.stderr_buf = HeadTailBuffer(cmd.stderr_to.head_max, cmd.stderr_to.tail_max);
  }

  int Pid() const { return pid_; }

  Status Kill() {
    kill_requested_.store(true);
    Status st = Signal(SIGKILL);
    Wake();
    return st;
  }

  RunResult Loop();

 private:
  void Wake() {
    if (wake_.Valid()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
    }
  }

  // Signals the child, or its whole group under HideWindow. Only while the child is not yet
  // reaped: until then its pid (and group id) cannot be reused.
  Status Signal(int sig) {
    std::lock_guard lock(mu_);
    if (reaped_) return Ok();
    int rc = own_session_ ? ::kill(-pid_, sig) : ::kill(pid_, sig);
    if (rc != 0 && errno != ESRCH) return Fail("kill: " + ErrnoText(errno));
    return Ok();
  }

  void BeginKill(Clock::time_point now) {
    killing_ = true;
    result_.killed = true;
    if (kill_grace_ > Duration::zero()) {
      if (Signal(SIGTERM)) {
        term_deadline_ = now + kill_grace_;
        return;
      }
      // A polite request that was never delivered is not worth waiting for.
    }
    SendKill();
  }

  void SendKill() {
    sigkill_sent_ = true;
    if (Status st = Signal(SIGKILL); !st) {
      // Nothing else can end the child; the loop still reaps it should it end by itself.
      log::Warn("could not kill child process", {{"pid", pid_}, {"error", st.error()}});
    }
  }

  // True when the child has ended (it stays a zombie, unreaped, until the loop is over).
  bool CheckExited() {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    for (;;) {
      int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
      if (rc == 0) break;
      if (errno == EINTR) continue;
      // ECHILD: someone else reaped our child; nothing more can be learnt about it.
      exit_code_ = -1;
      lost_ = true;
      return true;
    }
    if (info.si_pid == 0) return false;
    if (info.si_code == CLD_EXITED) {
      exit_code_ = info.si_status;
    } else {
      exit_code_ = -1;
      signal_ = info.si_status;
      core_dumped_ = info.si_code == CLD_DUMPED;
    }
    return true;
  }

  void ReadFrom(UniqueFd& fd, HeadTailBuffer& buf) {
    for (int i = 0; i < 4; ++i) {
      ssize_t n = ::read(fd.Get(), chunk_.data(), chunk_.size());
      if (n > 0) {
        buf.Write(std::string_view(chunk_.data(), static_cast<size_t>(n)));
        if (static_cast<size_t>(n) < chunk_.size()) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.Close();  // end of file or a read error
      return;
    }
  }

  void FeedStdin() {
    while (stdin_off_ < stdin_data_.size()) {
      ssize_t n = WriteWithoutSigpipe(stdin_w_.Get(), stdin_data_.data() + stdin_off_,
                                      stdin_data_.size() - stdin_off_);
      if (n > 0) {
        stdin_off_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;  // EPIPE: the child does not read what is left
    }
    stdin_w_.Close();
    stdin_data_.clear();
    stdin_data_.shrink_to_fit();
  }

  ContextPtr ctx_;
  const pid_t pid_;
  const bool own_session_;
  const bool end_leftovers_;
  const std::string run_mark_;
  const Duration timeout_;
  const Duration kill_grace_;
  const Duration wait_delay_;
  const Clock::time_point started_at_;
  UniqueFd pidfd_;
  UniqueFd stdin_w_;
  UniqueFd stdout_r_;
  UniqueFd stderr_r_;
  std::string stdin_data_;
  size_t stdin_off_ = 0;
  UniqueFd wake_;
  std::vector<char> chunk_ = std::vector<char>(64 * 1024);

  // Signal runs on other threads; it must not signal a reaped (possibly reused) pid.
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  std::atomic<bool> kill_requested_{false};

  // Loop state (loop thread only).
  bool killing_ = false;
  bool sigkill_sent_ = false;
  Clock::time_point term_deadline_{};
  int exit_code_ = -1;
  int signal_ = 0;
  bool core_dumped_ = false;
  bool lost_ = false;
  RunResult result_;
};

RunResult Runner::Loop() {
  ContextCallback on_done = ctx_->OnDone([this] { Wake(); });
  const auto deadline =
      timeout_ > Duration::zero() ? started_at_ + timeout_ : Clock::time_point::max();
  bool exited = false;
  Clock::time_point drain_deadline{};
  if (stdin_w_.Valid()) FeedStdin();

  for (;;) {
    auto now = Clock::now();
    bool pipes_open = stdout_r_.Valid() || stderr_r_.Valid();
    if (!killing_ && kill_requested_.load()) {
      killing_ = true;
      sigkill_sent_ = true;  // Kill sent it already
      result_.killed = true;
    }
    if (!killing_ && (!exited || pipes_open)) {
      if (ctx_->Done()) {
        result_.canceled = true;
        BeginKill(now);
      } else if (now >= deadline) {
        result_.timed_out = true;
        BeginKill(now);
      }
    }
    if (killing_ && !sigkill_sent_ && (exited || now >= term_deadline_)) SendKill();
    if (exited && (!pipes_open || now >= drain_deadline)) break;

    Clock::time_point wake_at = Clock::time_point::max();
    if (!killing_) wake_at = std::min(wake_at, deadline);
    if (killing_ && !sigkill_sent_) wake_at = std::min(wake_at, term_deadline_);
    if (exited) wake_at = std::min(wake_at, drain_deadline);
    if ((!exited && !pidfd_.Valid()) || !wake_.Valid()) {
      wake_at = std::min(wake_at, now + std::chrono::milliseconds(10));
    }
    int timeout_ms = -1;
    if (wake_at != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000));
    }

    pollfd fds[5];
    int n = 0;
    int i_wake = -1, i_pid = -1, i_out = -1, i_err = -1, i_in = -1;
    if (wake_.Valid()) fds[i_wake = n++] = {wake_.Get(), POLLIN, 0};
    if (!exited && pidfd_.Valid()) fds[i_pid = n++] = {pidfd_.Get(), POLLIN, 0};
    if (stdout_r_.Valid()) fds[i_out = n++] = {stdout_r_.Get(), POLLIN, 0};
    if (stderr_r_.Valid()) fds[i_err = n++] = {stderr_r_.Get(), POLLIN, 0};
    if (stdin_w_.Valid()) fds[i_in = n++] = {stdin_w_.Get(), POLLOUT, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (rc < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; avoid spinning if it does.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (rc > 0) {
      if (i_wake >= 0 && fds[i_wake].revents != 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_.Get(), &count, sizeof count);
      }
      if (i_out >= 0 && fds[i_out].revents != 0) ReadFrom(stdout_r_, result_.stdout_buf);
      if (i_err >= 0 && fds[i_err].revents != 0) ReadFrom(stderr_r_, result_.stderr_buf);
      if (i_in >= 0 && fds[i_in].revents != 0) FeedStdin();
    }
    if (!exited && (!pidfd_.Valid() || (i_pid >= 0 && rc > 0 && fds[i_pid].revents != 0))) {
      if (CheckExited()) {
        exited = true;
        drain_deadline = Clock::now() + wait_delay_;
        stdin_w_.Close();
        // What the child started may still run; after a kill, none of it may stay.
        if (killing_) SendKill();
        if (end_leftovers_) {
          // The group may have ended with the child; what left it is found by its mark.
          if (!killing_) (void)Signal(SIGKILL);
          internal::EndLeftovers(pid_, run_mark_);
        }
      }
    }
  }

  on_done.Reset();
  stdout_r_.Close();
  stderr_r_.Close();
  stdin_w_.Close();
  {
    std::lock_guard lock(mu_);
    if (!lost_) {
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    reaped_ = true;
  }
  internal::UnregisterChild(pid_);
  internal::ReapAdoptedOrphans();
  pidfd_.Close();

  result_.duration = Clock::now() - started_at_;
  result_.exit_code = exit_code_;
  result_.signal = signal_;
  if (lost_) {
    result_.error = Error("wait: " + ErrnoText(ECHILD));
  } else if (signal_ != 0) {
    std::string text = "signal: " + SignalText(signal_);
    if (core_dumped_) text += " (core dumped)";
    result_.error = Error(text).WithDetail(std::make_shared<ExitError>(-1, signal_));
  } else if (exit_code_ != 0) {
    result_.error = Error("exit status " + std::to_string(exit_code_))
                        .WithDetail(std::make_shared<ExitError>(exit_code_, 0));
  } else if (result_.killed && result_.timed_out) {
    result_.error = Error(kDeadlineExceeded);
  } else if (result_.killed && result_.canceled) {
    result_.error = ctx_->Err().value_or(Error(kCanceled));
  }
  return std::move(result_);
}

Command* HideWindow(Command* cmd) {
  if (cmd != nullptr) cmd->own_session = true;
  return cmd;
}

Command ShellCommand(std::string_view text) {
  Command cmd;
  if (auto bash = LookPath("bash")) {
    cmd.argv = {*bash, "--noprofile", "--norc", "-c", std::string(text)};
  } else {
    cmd.argv = {"/bin/sh", "-c", std::string(text)};
  }
  return cmd;
}

Result<std::string> LookPath(std::string_view name) {
  std::string quoted = "exec: \"" + std::string(name) + "\": ";
  if (name.find('/') != std::string_view::npos) {
    int err = 0;
    std::string path(name);
    if (IsExecutableFile(path, &err)) return path;
    return Fail(quoted + ErrnoText(err));
  }
  if (!name.empty()) {
    const char* env_path = std::getenv("PATH");
    std::string_view rest = env_path != nullptr ? env_path : "";
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        int err = 0;
        if (IsExecutableFile(candidate, &err)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Fail(WrapText(Error(kExecNotFound), quoted + std::string(kExecNotFound.text)));
}

RunResult Run(const ContextPtr& ctx, const Command& cmd) {
  RunResult result;
  if (auto err = ctx->Err()) {
    result.canceled = true;
    result.error = *err;
    return result;
  }
  auto spawned = SpawnChild(cmd);
  if (!spawned) {
    result.error = spawned.error();
    return result;
  }
  Runner runner(cmd, std::move(*spawned), ctx);
  return runner.Loop();
}

class Process::State {
 public:
  explicit State(std::unique_ptr<Runner> runner) : runner_(std::move(runner)) {}

  void StartWaiter(std::function<void(const RunResult&)> on_end) {
    waiter_ = std::jthread([this, on_end = std::move(on_end)] {
      RunResult r = runner_->Loop();
      {
        std::lock_guard lock(mu_);
        result_ = std::move(r);
        cv_.notify_all();
      }
      // result_ is not changed again, so it is read without the lock.
      if (on_end) on_end(*result_);
    });
  }

  ~State() {
    // A destructor cannot report a failed kill; Kill has woken the loop, which ends by itself
    // once the child does.
    if (!Done()) (void)runner_->Kill();
    if (waiter_.joinable()) waiter_.join();
  }

  int Pid() const { return runner_->Pid(); }

  bool Done() const {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }

  Result<RunResult> Wait(const ContextPtr& ctx) const {
    std::unique_lock lock(mu_);
    if (!result_) {
      ContextCallback wake = ctx->OnDone([this] { cv_.notify_all(); });
      cv_.wait(lock, [&] { return result_.has_value() || ctx->Done(); });
    }
    if (result_) return *result_;
    return Fail(*ctx->Err());
  }

  Status Kill() { return runner_->Kill(); }

 private:
  std::unique_ptr<Runner> runner_;
  mutable std::mutex mu_;
  mutable CondVar cv_;
  std::optional<RunResult> result_;  // guarded by mu_
  std::jthread waiter_;  // last: joined before the rest goes
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::~Process() = default;
int Process::Pid() const { return state_->Pid(); }
bool Process::Done() const { return state_->Done(); }
Result<RunResult> Process::Wait(const ContextPtr& ctx) const { return state_->Wait(ctx); }
Status Process::Kill() { return state_->Kill(); }

Result<std::unique_ptr<Process>> Start(const ContextPtr& ctx, Command cmd,
                                       std::function<void(const RunResult&)> on_end) {
  if (auto err = ctx->Err()) return Fail(*err);
  auto spawned = SpawnChild(cmd);
  if (!spawned) return Fail(spawned.error());
  auto state =
      std::make_unique<Process::State>(std::make_unique<Runner>(cmd, std::move(*spawned), ctx));
  state->StartWaiter(std::move(on_end));
  return std::make_unique<Process>(std::move(state));
}

}  // namespace orvello::process
