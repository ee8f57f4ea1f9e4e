#include "tools/builtin/background.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/syserr.h"
#include "base/text.h"
#include "base/time.h"
#include "process/command.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/shell.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kBashFailed = "bash failed";
constexpr std::string_view kOutputHint =
    "Use bash_output with this task_id to read output; pass next_offset to continue.";
static_assert(kBackgroundOutputCap == int64_t{64} << 20, "the marker below names the cap");
constexpr std::string_view kCapMarker =
    "\n[output.log reached its limit of 64 MiB; further output of this task is discarded]\n";
// How long the end of a task waits for the copier to move what the shell wrote before it
// ended into output.log. Only processes the command left running, writing without pause, can
// make it wait that long.
constexpr auto kDrainWait = std::chrono::seconds(2);

// Copies a task's output from its pipe into output.log, up to the cap (see the header).
class OutputPump {
 public:
  // Takes the open log file; makes the pipe and starts the copier.
  static Result<std::unique_ptr<OutputPump>> Start(internal::File log, int64_t cap) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error("create pipe: " + ErrnoText(errno)));
    internal::File read_end(fds[0]), write_end(fds[1]);
    int flags = ::fcntl(read_end.Get(), F_GETFL);
    ::fcntl(read_end.Get(), F_SETFL, flags | O_NONBLOCK);
    internal::File wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.Get() < 0) return Fail(Error("create eventfd: " + ErrnoText(errno)));
    auto pump = std::unique_ptr<OutputPump>(new OutputPump(
        std::move(log), std::move(read_end), std::move(write_end), std::move(wake), cap));
    pump->thread_ = std::jthread([p = pump.get()] { p->Loop(); });
    return pump;
  }

  ~OutputPump() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
  }

  // The end the child writes into; the parent closes its copy once the child has started.
  int WriteEnd() const { return write_end_.Get(); }
  void CloseWriteEnd() { write_end_ = internal::File(); }

  // Waits until everything written into the pipe before this call is in the file (or the
  // pipe is at its end), at most `limit`.
  void WaitDrained(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (finished_) return;
    const uint64_t mine = ++requested_;
    lock.unlock();
    Wake();
    lock.lock();
    cv_.wait_for(lock, limit, [&] { return finished_ || served_ >= mine; });
  }

 private:
  enum class Drain { kEmpty, kEnd, kMore };

  OutputPump(internal::File log, internal::File read_end, internal::File write_end,
             internal::File wake, int64_t cap)
      : log_(std::move(log)),
        read_end_(std::move(read_end)),
        write_end_(std::move(write_end)),
        wake_(std::move(wake)),
        cap_(cap) {}

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  }

  void Loop() {
    bool more = false;
    for (;;) {
      if (!more) {
        pollfd fds[2] = {{read_end_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) {
          uint64_t count;
          [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &count, sizeof count);
        }
      }
      uint64_t serving;
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        serving = requested_;
      }
      Drain d = DrainAvailable();
      more = d == Drain::kMore;
      std::lock_guard lock(mu_);
      if (d != Drain::kMore) served_ = serving;
      if (d == Drain::kEnd) break;
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }

  // Reads what the pipe holds now; a round stops after a bounded amount so that a stop
  // request is seen even while a child writes without pause.
  Drain DrainAvailable() {
    for (int round = 0; round < 64; ++round) {
      ssize_t n = ::read(read_end_.Get(), chunk_.data(), chunk_.size());
      if (n > 0) {
        Append(std::string_view(chunk_.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Drain::kEmpty;
      return Drain::kEnd;  // end of file, or a read error that will not go away
    }
    return Drain::kMore;
  }

  void Append(std::string_view p) {
    if (discarding_) return;
    const int64_t room = cap_ - written_;
    std::string_view keep = p.substr(0, static_cast<size_t>(std::min<int64_t>(room, p.size())));
    if (!WriteAll(keep)) {
      // A full disk or a vanished file: the output is lost, but the child must go on.
      discarding_ = true;
      return;
    }
    written_ += static_cast<int64_t>(keep.size());
    if (keep.size() < p.size()) {
      WriteAll(kCapMarker);
      discarding_ = true;
    }
  }

  bool WriteAll(std::string_view p) {
    while (!p.empty()) {
      ssize_t n = ::write(log_.Get(), p.data(), p.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  internal::File log_;
  internal::File read_end_;
  internal::File write_end_;
  internal::File wake_;
  const int64_t cap_;
  std::vector<char> chunk_ = std::vector<char>(64 * 1024);
  int64_t written_ = 0;      // copier thread only
  bool discarding_ = false;  // copier thread only

  std::mutex mu_;
  CondVar cv_;
  bool stop_ = false;       // guarded by mu_
  bool finished_ = false;   // guarded by mu_
  uint64_t requested_ = 0;  // guarded by mu_; drain requests made
  uint64_t served_ = 0;     // guarded by mu_; the last request whose bytes are in the file
  std::jthread thread_;
};

struct Task {
  std::string id;
  std::string command;
  std::string cwd;
  std::string output_path;
  std::string dir;
  Time started_at;

  mutable std::mutex mu;
  bool done = false;        // guarded by mu
  bool killed = false;      // guarded by mu
  int64_t exit_code = -1;   // guarded by mu
  std::string err_message;  // guarded by mu
  Time ended_at;            // guarded by mu

  // Set before the task enters the table and never changed.
  std::unique_ptr<OutputPump> pump;
  std::unique_ptr<process::Process> cmd;

  // The process goes first: its waiter records the end in this task and uses the pump.
  ~Task() {
    cmd.reset();
    pump.reset();
  }

  // Runs on the process's waiter thread once the shell has ended.
  void RecordEnd(const process::RunResult& r) {
    pump->WaitDrained(kDrainWait);
    std::lock_guard lock(mu);
    done = true;
    ended_at = Now();
    exit_code = 0;
    if (r.error) {
      err_message = r.error->Message();
      const auto* exit = As<process::ExitError>(*r.error);
      exit_code = exit != nullptr ? exit->exit_code : 1;
    }
  }

  bool Done() const {
    std::lock_guard lock(mu);
    return done;
  }
};

using TaskPtr = std::shared_ptr<Task>;

struct TaskTable {
  std::mutex mu;
  std::map<std::string, TaskPtr> tasks;  // guarded by mu
};

// Lives for the whole process (never destroyed, so no task is torn down during exit).
TaskTable& Table() {
  static TaskTable* table = new TaskTable;
  return *table;
}

std::atomic<uint64_t> task_counter{0};

TaskPtr GetBackgroundTask(const std::string& id) {
  TaskTable& table = Table();
  std::lock_guard lock(table.mu);
  auto it = table.tasks.find(id);
  return it == table.tasks.end() ? nullptr : it->second;
}

void RemoveDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Called with the table lock held; the pruned tasks are handed out so that they are destroyed
// after the lock is released.
void PruneCompletedTasksLocked(TaskTable& table, std::vector<TaskPtr>& pruned) {
  std::vector<TaskPtr> finished;
  for (const auto& [id, task] : table.tasks) {
    if (task->Done()) finished.push_back(task);
  }
  if (finished.size() <= static_cast<size_t>(kMaxFinishedBackgroundTasks)) return;
  std::stable_sort(finished.begin(), finished.end(), [](const TaskPtr& a, const TaskPtr& b) {
    return a->started_at < b->started_at;
  });
  size_t excess = finished.size() - kMaxFinishedBackgroundTasks;
  for (size_t i = 0; i < excess; ++i) {
    RemoveDir(finished[i]->dir);
    table.tasks.erase(finished[i]->id);
    pruned.push_back(std::move(finished[i]));
  }
}

Status KillBackgroundCommand(process::Process* cmd) {
  if (cmd == nullptr) return Ok();
  return cmd->Kill();
}

Error UnknownTask(std::string_view id) {
  return Error("unknown background task " + text::Quote(id));
}

int64_t DurationMs(Time end, Time start) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(end.Sub(start)).count();
  return std::max<int64_t>(ms, 0);
}

Result<nlohmann::json> ReadBackgroundOutput(const ContextPtr& ctx, const Task& task,
                                            int64_t offset) {
  if (auto err = ctx->Err()) return Fail(*err);
  // The state is taken before the size: a task seen as done has all its output in the file
  // already, so such a read never stops short of the end.
  nlohmann::json data;
  Time started_at, ended_at;
  std::string err_message;
  {
    std::lock_guard lock(task.mu);
    data = {{"task_id", task.id},         {"command", task.command}, {"cwd", task.cwd},
            {"running", !task.done},      {"done", task.done},       {"killed", task.killed},
            {"exit_code", task.exit_code}};
    started_at = task.started_at;
    ended_at = task.ended_at;
    err_message = task.err_message;
  }

  int fd;
  do {
    fd = ::open(task.output_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", task.output_path, errno));
  internal::File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", task.output_path, errno));
  const int64_t size = st.st_size;
  const int64_t start = std::clamp<int64_t>(offset, 0, size);
  if (::lseek(fd, start, SEEK_SET) < 0) return Fail(PathError("seek", task.output_path, errno));

  // Stops at the size measured above, so bytes appended meanwhile come with the next read
  // (from next_offset) and never twice.
  process::HeadTailBuffer out = NewLimitedOutput();
  std::vector<char> chunk(64 * 1024);
  int64_t left = size - start;
  while (left > 0) {
    ssize_t n =
        ::read(fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(left, chunk.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", task.output_path, errno));
    if (n == 0) break;
    out.Write(std::string_view(chunk.data(), static_cast<size_t>(n)));
    left -= n;
  }

  data["started_at"] = FormatRFC3339Nano(started_at);
  data["offset"] = start;
  data["next_offset"] = size;
  data["output"] = LimitedOutputString(out);
  data["truncated"] = out.Truncated();
  data["omitted_bytes"] = out.OmittedBytes();
  if (!ended_at.IsZero()) {
    data["ended_at"] = FormatRFC3339Nano(ended_at);
    data["duration_ms"] = DurationMs(ended_at, started_at);
  }
  if (!err_message.empty()) data["error"] = err_message;
  return data;
}

Result<nlohmann::json> KillBackgroundTask(const ContextPtr& ctx, const std::string& id) {
  if (auto err = ctx->Err()) return Fail(*err);
  TaskPtr task = GetBackgroundTask(id);
  if (task == nullptr) return Fail(UnknownTask(id));
  // The task lock is not held across the kill: the waiter may be recording the end.
  if (!task->Done()) {
    if (Status st = KillBackgroundCommand(task->cmd.get()); !st) return Fail(st.error());
    std::lock_guard lock(task->mu);
    task->killed = true;
  }
  std::lock_guard lock(task->mu);
  return nlohmann::json{
      {"task_id", task->id},          {"command", task->command}, {"cwd", task->cwd},
      {"running", !task->done},       {"done", task->done},       {"killed", task->killed},
      {"exit_code", task->exit_code},
  };
}

struct TaskIdArgs {
  std::string task_id;
  int64_t offset = 0;
};

void ReadJson(json::ObjectReader& r, TaskIdArgs& out) {
  r.Get("task_id", out.task_id);
  r.Get("offset", out.offset);
}

constexpr std::string_view kTaskIdSchema =
    R"("task_id":{"type":"string","description":"Task ID returned by bash when run_in_background was true."})";

}  // namespace

RunResult StartBackgroundBash(std::string_view command, const std::string& cwd) {
  TaskTable& table = Table();
  std::vector<TaskPtr> pruned;  // destroyed after the lock below is released
  std::unique_lock lock(table.mu);

  int running = 0;
  for (const auto& [id, task] : table.tasks) {
    if (!task->Done()) ++running;
  }
  if (running >= kMaxRunningBackgroundTasks) {
    Error err("too many background bash tasks running: " + std::to_string(running));
    return internal::ToolFailure(
        kBashFailed, "bash.background_limit", err,
        {{"running_tasks", running}, {"limit", kMaxRunningBackgroundTasks}});
  }

  const Time now = Now();
  const uint64_t n = ++task_counter;
  const std::string id = "bash-" + std::to_string(now.UnixNano()) + "-" + std::to_string(n);

  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / ("orvello-" + id + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return internal::ToolFailure(kBashFailed, "bash.background_tempdir_failed",
                                 PathError("mkdtemp", tmpl, errno));
  }
  const std::string dir = tmpl;
  const std::string output_path = dir + "/output.log";

  int log_fd = ::open(output_path.c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    Error err = PathError("open", output_path, errno);
    RemoveDir(dir);
    return internal::ToolFailure(kBashFailed, "bash.background_output_failed", err);
  }
  auto pump = OutputPump::Start(internal::File(log_fd), kBackgroundOutputCap);
  if (!pump) {
    RemoveDir(dir);
    return internal::ToolFailure(kBashFailed, "bash.background_output_failed", pump.error());
  }

  auto task = std::make_shared<Task>();
  task->id = id;
  task->command = std::string(command);
  task->cwd = cwd;
  task->output_path = output_path;
  task->dir = dir;
  task->pump = std::move(*pump);

  process::Command cmd = ShellCommand(command);
  cmd.dir = cwd;
  cmd.stdout_to = process::Output::File(task->pump->WriteEnd());
  cmd.stderr_to = process::Output::SameAsStdout();
  // The task outlives its process object (it destroys it first), so the waiter may use it.
  Task* raw = task.get();
  auto started = process::Start(Background(), std::move(cmd),
                                [raw](const process::RunResult& r) { raw->RecordEnd(r); });
  if (!started) {
    task.reset();
    RemoveDir(dir);
    return internal::ToolFailure(kBashFailed, "bash.background_start_failed", started.error(),
                                 {{"command", command}, {"cwd", cwd}});
  }
  task->started_at = Now();
  task->pump->CloseWriteEnd();
  task->cmd = std::move(*started);

  table.tasks[id] = task;
  PruneCompletedTasksLocked(table, pruned);
  lock.unlock();

  nlohmann::json data = {
      {"task_id", task->id},
      {"command", task->command},
      {"cwd", task->cwd},
      {"running", true},
      {"started_at", FormatRFC3339Nano(task->started_at)},
      {"output_hint", kOutputHint},
  };
  return {Success("started background bash task", data), std::nullopt};
}

void ShutdownBackgroundBash(const ContextPtr& /*ctx*/) {
  std::map<std::string, TaskPtr> taken;
  {
    TaskTable& table = Table();
    std::lock_guard lock(table.mu);
    taken.swap(table.tasks);
  }
  for (auto& [id, task] : taken) {
    if (task->Done()) continue;
    (void)KillBackgroundCommand(task->cmd.get());
    std::lock_guard lock(task->mu);
    task->killed = true;
  }
  for (auto& [id, task] : taken) RemoveDir(task->dir);
  // Dropping the tasks joins their waiter and copier threads, which end promptly now that
  // the processes are killed.
}

// ---------------------------------------------------------------------------------------
// bash_output

std::string BashOutputTool::Name() const { return "bash_output"; }
std::string BashOutputTool::Description() const {
  return "Read output from a background bash task started with run_in_background. Use offset "
         "from the previous response to continue reading without repeating output.";
}
std::string BashOutputTool::Schema() const {
  return std::string(R"({"type":"object","properties":{)") + std::string(kTaskIdSchema) +
         R"(,"offset":{"type":"integer","minimum":0,"description":"Byte offset to start reading from. Defaults to 0; use next_offset from the previous bash_output response to continue."})"
         R"(},"required":["task_id"],"additionalProperties":false})";
}
ToolMetadata BashOutputTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionShellRead),
          .requires_workspace = true,
          .affects_paths = false};
}

RunResult BashOutputTool::Run(const ContextPtr& ctx, std::string_view args) {
  constexpr std::string_view kFailed = "bash_output failed";
  TaskIdArgs a;
  if (Status st = DecodeArgs(args, a); !st) {
    return internal::ToolFailure(kFailed, "tool.invalid_args", st.error());
  }
  const nlohmann::json details = {{"task_id", a.task_id}};
  TaskPtr task = GetBackgroundTask(a.task_id);
  if (task == nullptr) {
    return internal::ToolFailure(kFailed, "bash_output.unknown_task", UnknownTask(a.task_id),
                                 details);
  }
  auto data = ReadBackgroundOutput(ctx, *task, a.offset);
  if (!data)
    return internal::ToolFailure(kFailed, "bash_output.read_failed", data.error(), details);
  const bool truncated = (*data)["truncated"].get<bool>();
  return {SuccessTruncated("read background bash output", *data, truncated), std::nullopt};
}

// ---------------------------------------------------------------------------------------
// kill_bash

std::string KillBashTool::Name() const { return "kill_bash"; }
std::string KillBashTool::Description() const {
  return "Terminate a running background bash task. Use this for servers, watchers, or hung "
         "background commands started with run_in_background.";
}
std::string KillBashTool::Schema() const {
  return std::string(R"({"type":"object","properties":{)") + std::string(kTaskIdSchema) +
         R"(},"required":["task_id"],"additionalProperties":false})";
}
ToolMetadata KillBashTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionShellWrite),
          .requires_workspace = true,
          .affects_paths = false};
}

RunResult KillBashTool::Run(const ContextPtr& ctx, std::string_view args) {
  constexpr std::string_view kFailed = "kill_bash failed";
  TaskIdArgs a;
  if (Status st = DecodeArgs(args, a); !st) {
    return internal::ToolFailure(kFailed, "tool.invalid_args", st.error());
  }
  auto data = KillBackgroundTask(ctx, a.task_id);
  if (!data) {
    return internal::ToolFailure(kFailed, "kill_bash.failed", data.error(),
                                 {{"task_id", a.task_id}});
  }
  return {Success("killed background bash task", *data), std::nullopt};
}

}  // namespace orvello::tools::builtin
