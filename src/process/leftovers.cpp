#include "process/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/ids.h"

namespace orvello::process::internal {

namespace {

std::mutex g_children_mu;
std::set<pid_t> g_children;  // guarded by g_children_mu
std::atomic<bool> g_subreaper = false;

// Rounds of EndLeftovers: each kill may leave the killed process's own children as new
// orphans; a process that keeps forking is not chased for ever.
constexpr int kMaxRounds = 64;

struct Orphan {
  pid_t pid = 0;
  char state = '?';
  pid_t pgrp = 0;
};

// A whole small file of /proc; "" when it cannot be read (the process has gone).
std::string ReadProcFile(const std::string& path, size_t max) {
  int fd = OpenRetry(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  UniqueFd file(fd);
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The children of this process that it did not start: orphans it adopted. REQUIRES:
// g_children_mu held, so that no child of ours is taken for one.
std::vector<Orphan> AdoptedOrphans() {
  std::vector<Orphan> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadProcFile(std::string("/proc/") + e->d_name + "/stat", 1024);
    // "pid (comm) state ppid pgrp ..."; the command name may hold anything, ")" included.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    Orphan o;
    o.pid = static_cast<pid_t>(std::atoi(e->d_name));
    o.state = stat[paren + 2];
    char* end = nullptr;
    const long ppid = std::strtol(stat.c_str() + paren + 3, &end, 10);
    o.pgrp = static_cast<pid_t>(std::strtol(end, nullptr, 10));
    if (ppid != self || g_children.contains(o.pid)) continue;
    out.push_back(o);
  }
  ::closedir(proc);
  return out;
}

bool CarriesMark(pid_t pid, const std::string& entry) {
  std::string env = ReadProcFile("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
  for (std::string_view rest = env; !rest.empty();) {
    size_t nul = rest.find('\0');
    if (rest.substr(0, nul) == entry) return true;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return false;
}

void Reap(pid_t pid, int options) {
  while (::waitpid(pid, nullptr, options) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::unique_lock<std::mutex> LockChildren() { return std::unique_lock(g_children_mu); }

void RegisterChild(pid_t pid) { g_children.insert(pid); }

void UnregisterChild(pid_t pid) {
  std::lock_guard lock(g_children_mu);
  g_children.erase(pid);
}

void BecomeSubreaper() {
  if (g_subreaper.exchange(true)) return;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

std::string NewRunMark() {
  Result<std::string> mark = RandomHex(16);
  return mark ? *mark : NewRandomID();
}

void EndLeftovers(pid_t pgid, const std::string& mark) {
  const std::string entry = std::string(kRunMarkVariable) + "=" + mark;
  std::lock_guard lock(g_children_mu);
  for (int round = 0; round < kMaxRounds; ++round) {
    bool ended_any = false;
    for (const Orphan& o : AdoptedOrphans()) {
      if (o.state == 'Z' || o.state == 'X') {
        Reap(o.pid, WNOHANG);
        continue;
      }
      if (o.pgrp != pgid && !CarriesMark(o.pid, entry)) continue;
      ::kill(o.pid, SIGKILL);
      // Its children become ours as it ends; the next round finds them.
      Reap(o.pid, 0);
      ended_any = true;
    }
    if (!ended_any) return;
  }
}

void ReapAdoptedOrphans() {
  if (!g_subreaper.load()) return;
  std::lock_guard lock(g_children_mu);
  for (const Orphan& o : AdoptedOrphans()) {
    if (o.state == 'Z' || o.state == 'X') Reap(o.pid, WNOHANG);
  }
}

}  // namespace orvello::process::internal
