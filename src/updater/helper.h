// The update helper: waits for the desktop program to exit, installs the staged package
// through its installer, starts the new version and records the outcome in a log of its own.
//
// One single-threaded run from start to exit (Run). Exit statuses:
//   0  installed and relaunched          last log line "update installed successfully"
//   2  bad command line (nothing logged) or invalid request  "invalid update request: <err>"
//   3  the desktop program did not exit in time              "wait for Orvello exit: <err>"
//   4  the installation failed                               "install failed: <err>"
//
// Install mode "linux-user-installer": the package is an executable installer made outside
// this system. Right before installing, it is copied into a new private file while hashed;
// only a copy whose SHA-256 equals --sha256 (the digest from the signed manifest) is run, with
// "/S" and "/D=<target>". The modes of the other platforms are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "updater/cache_dir.h"

namespace orvello::updater {

inline constexpr std::string_view kLinuxUserInstaller = "linux-user-installer";

struct UpdateRequest {
  int64_t pid = 0;
  std::string package_path;
  std::string target;
  std::string launch;
  std::string mode;
  std::string version;  // read, never checked or used
  std::string sha256;
};

struct ParsedCommandLine {
  enum class Kind { kRun, kHelp, kError };
  Kind kind = Kind::kRun;
  UpdateRequest request;
  std::string problem;  // kError: what is wrong, one line
};

// Options are written with one or two dashes, their value after "=" or in the next argument;
// "--" or the first argument that is no option ends them, and what follows is ignored.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);
// The options in name order, each with its value type and help text.
std::string Usage();

Status Validate(const UpdateRequest& req);

// True while the process exists and has not ended (a zombie has ended). When that cannot be
// told, the process counts as running.
bool ProcessRunning(int64_t pid);
// Returns once the process has ended; fails "timed out waiting for Orvello to exit" when it
// still runs after `timeout`.
Status WaitForProcessExit(int64_t pid, Duration timeout, Duration poll_interval);

// Creating and removing "<dir>/.orvello-update-write-test" works (an existing one counts as not
// writable).
bool IsWritableDir(const std::string& dir);

// Keeps the two newest "*.log" files (by name) of folder; other entries stay.
void PruneLogs(const std::string& folder);

class Logger {
 public:
  // Opens "<cache>/logs/update-<UTC stamp>.log" after pruning the folder; when it cannot be
  // opened, lines are dropped.
  explicit Logger(const std::string& cache_dir);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // "YYYY/MM/DD hh:mm:ss <msg>" in UTC, one line.
  void Log(std::string_view msg);
  void Close();
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Copies the package into a private folder of the cache while hashing it, runs the copy when
// the digest matches, starts `launch` detached and deletes the package.
Status InstallLinuxUserInstaller(Logger& log, const UpdateRequest& req,
                                 const std::string& cache_dir);

struct RunOptions {
  Getenv getenv = ProcessGetenv;
  Duration exit_timeout = std::chrono::seconds(30);
  Duration poll_interval = std::chrono::milliseconds(200);
  // Where the command-line problems and the usage go (standard error by default).
  std::function<void(std::string_view)> error_output;
};

// The whole run over the arguments after the program name; answers the exit status.
int Run(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace orvello::updater
