/*
 * Tests the helper in two ways: direct calls to the parser, validator, cache-folder rule, process
 * wait and log pruning, and full runs of the built helper binary with shell scripts as the
 * installer and the relaunched program. Each test works in a new temporary folder that is removed
 * at the end. Children that have exited but are not reaped serve as the process to wait for, since
 * their pid stays taken while they are zombies. HelperRunTest points the cache into its folder
 * through the environment and reads the last line of the newest log to check each outcome. The
 * last test goes from a signed manifest on a local fake host, through download and digest check,
 * into the helper.
 */
#include "updater/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/hash.h"
#include "net/client.h"
#include "process/command.h"
#include "testing/fake_update_host.h"
#include "updater/manifest.h"

namespace orvello::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700; on failure path_
  // is empty.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  // Creates the parent folders, writes the text and sets the mode: Write("logs/a.log", "x") gives
  // "<tmp>/logs/a.log". The ofstream temporary is closed before chmod runs.
  std::string Write(const std::string& name, const std::string& text, int mode = 0600) const {
    std::string p = path_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
    return p;
  }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls every 10 ms and checks once more after the deadline, because the relaunched program is
// detached and may write after the helper exits.
bool WaitForFile(const std::string& p, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return fs::exists(p);
}

std::vector<std::string> LogFiles(const std::string& folder) {
  std::vector<std::string> out;
  // Sorted file names only, so comparisons do not depend on directory order.
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A child that has exited and is not reaped: it stays a zombie until waited for.
pid_t ForkZombie() {
  const pid_t pid = ::fork();
  // The child exits at once; _exit skips the test process's atexit handlers and stream flushing in
  // the child.
  if (pid == 0) ::_exit(0);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return pid;
}

TEST(CommandLineTest, ParsesOptionsAndReportsProblems) {
  struct Case {
    std::vector<std::string> args;
    ParsedCommandLine::Kind kind;
    std::string problem;
  };
  using K = ParsedCommandLine::Kind;
  // "rest" ends the options in the first case, so the trailing "--pid x" is never parsed and the
  // result is still kRun.
  const Case cases[] = {
      {{"--pid", "42", "-package=/p", "--target=/t", "-launch", "/l", "--mode", "m", "--version",
        "1", "--sha256", "ab", "rest", "--pid", "x"},
       K::kRun, ""},
      {{"-h"}, K::kHelp, ""},
      {{"--help", "--pid", "x"}, K::kHelp, ""},
      {{"--pid", "abc"}, K::kError, R"(invalid value "abc" for flag -pid: parse error)"},
      {{"--pid=12x"}, K::kError, R"(invalid value "12x" for flag -pid: parse error)"},
      {{"--bogus", "1"}, K::kError, "flag provided but not defined: -bogus"},
      {{"--package"}, K::kError, "flag needs an argument: -package"},
      {{"---pid", "1"}, K::kError, "bad flag syntax: ---pid"},
      {{"--", "--bogus"}, K::kRun, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ParsedCommandLine p = ParseCommandLine(c.args);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.problem, c.problem);
  }
  const UpdateRequest r = ParseCommandLine(cases[0].args).request;
  EXPECT_EQ(r.pid, 42);
  EXPECT_EQ(r.package_path, "/p");
  EXPECT_EQ(r.target, "/t");
  EXPECT_EQ(r.launch, "/l");
  EXPECT_EQ(r.mode, "m");
  EXPECT_EQ(r.version, "1");
  EXPECT_EQ(r.sha256, "ab");

  const std::string usage = Usage();
  // Usage follows table order: launch, mode, package, pid.
  EXPECT_LT(usage.find("-launch string"), usage.find("-mode string"));
  EXPECT_LT(usage.find("-package string"), usage.find("-pid int"));
  EXPECT_NE(usage.find("Orvello process id to wait for"), std::string::npos);
}

TEST(ValidateTest, RulesInOrder) {
  TempDir dir;
  const std::string pkg = dir.Write("setup.sh", "#!/bin/sh\n", 0700);
  fs::create_directories(dir.Path() + "/app");
  // Any 64 hex digits pass Validate; the digest is compared with the package only at install time.
  const std::string digest(64, 'a');
  // Builds a valid request and applies one edit to it, so each case breaks exactly one rule.
  auto req = [&](auto edit) {
    UpdateRequest r{.pid = 7, .package_path = pkg, .target = dir.Path() + "/app",
                    .launch = "/bin/true", .mode = "linux-user-installer", .sha256 = digest};
    edit(r);
    return r;
  };
  struct Case {
    std::string name;
    UpdateRequest request;
    std::string error;  // "" = valid
  };
  const Case cases[] = {
      {"valid", req([](UpdateRequest&) {}), ""},
      {"pid 0", req([](UpdateRequest& r) { r.pid = 0; }), "pid is required"},
      {"empty launch", req([](UpdateRequest& r) { r.launch.clear(); }),
       "package, target, launch, and mode are required"},
      {"no package", req([&](UpdateRequest& r) { r.package_path = dir.Path() + "/nope"; }),
       "package is not readable: stat " + dir.Path() + "/nope: no such file or directory"},
      {"darwin", req([](UpdateRequest& r) { r.mode = "darwin-app-zip"; }),
       "darwin-app-zip can only run on macOS"},
      {"windows", req([](UpdateRequest& r) { r.mode = "windows-user-installer"; }),
       "windows-user-installer can only run on Windows"},
      {"other mode", req([](UpdateRequest& r) { r.mode = "zip\n"; }),
       R"(unsupported install mode "zip\n")"},
      {"system folder", req([](UpdateRequest& r) { r.target = "/usr/lib/orvello"; }),
       "refusing to update an administrator-level install"},
      {"lib folder", req([](UpdateRequest& r) { r.target = "/lib64/x"; }),
       "refusing to update an administrator-level install"},
      {"missing target", req([&](UpdateRequest& r) { r.target = dir.Path() + "/gone"; }),
       "refusing to update an administrator-level install"},
      {"short digest", req([](UpdateRequest& r) { r.sha256 = "abc"; }),
       "sha256 must be 64 hexadecimal digits"},
      {"non-hex digest", req([](UpdateRequest& r) { r.sha256 = std::string(64, 'g'); }),
       "sha256 must be 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Validate(c.request);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  // The write probe leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir.Path() + "/app/.orvello-update-write-test"));
}

TEST(CacheDirTest, Rule) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::string uid = std::to_string(::getuid());
  const Case cases[] = {
      {{{"ORVELLO_UPDATE_CACHE_DIR", " rel/cache "}, {"HOME", "/h"}}, "rel/cache"},
      {{{"XDG_CACHE_HOME", "/x/c"}, {"HOME", "/h"}}, "/x/c/orvello/updates"},
      {{{"XDG_CACHE_HOME", "relative"}, {"HOME", "/h"}}, "/h/.cache/orvello/updates"},
      {{{"HOME", "/h/"}}, "/h/.cache/orvello/updates"},
      {{{"TMPDIR", "/t"}}, "/t/orvello-" + uid + "/updates"},
      {{}, "/tmp/orvello-" + uid + "/updates"},
  };
  for (const auto& c : cases) {
    // Missing variables read as empty, as with ProcessGetenv.
    Getenv getenv = [&c](const char* n) { return c.env.contains(n) ? c.env.at(n) : ""; };
    EXPECT_EQ(UpdateCacheDir(getenv), c.want);
  }
}

TEST(CacheDirTest, PreparedFolderIsPrivateAndOurs) {
  TempDir dir;
  // The two missing parents, a and b, are created along the way.
  const std::string cache = dir.Path() + "/a/b/updates";
  ASSERT_TRUE(PreparePrivateDir(cache).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::chmod(cache.c_str(), 0755);
  ASSERT_TRUE(PreparePrivateDir(cache).has_value());
  ::lstat(cache.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  fs::create_directories(dir.Path() + "/elsewhere");
  // A link to a folder is refused because lstat sees the link itself, not the folder.
  fs::create_symlink(dir.Path() + "/elsewhere", dir.Path() + "/link");
  auto st2 = PreparePrivateDir(dir.Path() + "/link");
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().Message(), "update cache folder " + dir.Path() + "/link is not a folder");
}

TEST(ProcessWaitTest, ZombieHasEndedAndLiveProcessTimesOut) {
  const pid_t zombie = ForkZombie();
  // The zombie still exists for kill(pid, 0), but its /proc state is Z, so it has ended.
  EXPECT_FALSE(ProcessRunning(zombie));
  // The pidfd of a zombie is readable, so the wait returns at once.
  EXPECT_TRUE(WaitForProcessExit(zombie, 1s, 200ms).has_value());
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(ProcessRunning(zombie));
  EXPECT_TRUE(WaitForProcessExit(zombie, 1s, 200ms).has_value());

  // The test process cannot end while it waits on itself, so the timeout is certain.
  EXPECT_TRUE(ProcessRunning(::getpid()));
  const auto start = std::chrono::steady_clock::now();
  auto st = WaitForProcessExit(::getpid(), 300ms, 50ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "timed out waiting for Orvello to exit");
  // The wait must not end early; the rounding up in the pidfd loop keeps it from returning before
  // 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(LogTest, PruneKeepsTwoNewestLogs) {
  TempDir dir;
  for (const char* n : {"update-20240101000000.log", "update-20240102000000.log",
                        "update-20240103000000.log", "update-20240104000000.log",
                        "update-20240105000000.log", "notes.txt"}) {
    dir.Write(std::string("logs/") + n, "x");
  }
  // A folder named like a log is kept, and notes.txt is no log, so both stay.
  fs::create_directories(dir.Path() + "/logs/folder.log");
  PruneLogs(dir.Path() + "/logs");
  // Of the five logs, the three oldest by name are deleted.
  EXPECT_EQ(LogFiles(dir.Path() + "/logs"),
            (std::vector<std::string>{"folder.log", "notes.txt", "update-20240104000000.log",
                                      "update-20240105000000.log"}));
}

// Runs of the built helper program against scripts that play the installer and the program.
class HelperRunTest : public ::testing::Test {
 protected:
  // The launch script writes marker_ when it starts, which proves the relaunch happened.
  void SetUp() override {
    cache_ = dir_.Path() + "/cache";
    target_ = dir_.Path() + "/app";
    fs::create_directories(target_);
    marker_ = dir_.Path() + "/relaunched";
    launch_ = dir_.Write("app/orvello-desktop", "#!/bin/sh\necho started > '" + marker_ + "'\n",
                         0700);
  }

  std::string Installer(const std::string& body) {
    // Every call writes the same staging path, replacing the previous installer.
    return dir_.Write("staging/setup.sh", "#!/bin/bash\n" + body, 0700);
  }

  process::RunResult RunHelper(std::vector<std::string> args) {
    process::Command cmd;
    // A macro giving the built helper's path; the helper runs as a separate process.
    cmd.argv = {ORVELLO_UPDATER_BINARY};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // The cache is set explicitly and HOME points into the temporary folder, so a run never
    // touches the real user's folders.
    cmd.env_overrides = {{"ORVELLO_UPDATE_CACHE_DIR", cache_}, {"HOME", dir_.Path()}};
    cmd.stdout_to = process::Output::Capture();
    cmd.stderr_to = process::Output::Capture();
    cmd.timeout = 20s;
    return process::Run(Background(), cmd);
  }

  // Argument positions matter to tests that edit them: index 7 is the launch path.
  std::vector<std::string> Args(int64_t pid, const std::string& pkg, const std::string& digest) {
    return {"--pid",  std::to_string(pid), "--package", pkg,     "--target", target_,
            "--launch", launch_,           "--mode",    "linux-user-installer",
            "--version", "1.2.0",          "--sha256",  digest};
  }

  std::string LastLogLine() {
    const auto files = LogFiles(cache_ + "/logs");
    if (files.empty()) return "";
    // After sorting, the newest log by name is the last one.
    std::string text = ReadFile(cache_ + "/logs/" + files.back());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t nl = text.rfind('\n');
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    // Strips the 20-character timestamp that Logger::Log puts before each message.
    return line.size() > 20 ? line.substr(20) : line;  // drop "YYYY/MM/DD hh:mm:ss "
  }

  // Recorded so that TearDown reaps every zombie this test made.
  int ExitedZombie() {
    const pid_t pid = ForkZombie();
    zombies_.push_back(pid);
    return pid;
  }

  void TearDown() override {
    for (pid_t z : zombies_) ::waitpid(z, nullptr, 0);
  }

  TempDir dir_;
  std::string cache_, target_, marker_, launch_;
  std::vector<pid_t> zombies_;
};

TEST_F(HelperRunTest, InstallsVerifiedCopyAndRelaunches) {
  const std::string argv_file = dir_.Path() + "/installer-argv";
  // The script records its arguments and writes VERSION into the folder after "/D=", taking $2
  // with its prefix stripped.
  const std::string pkg = Installer("printf '%s\\n' \"$@\" > '" + argv_file + "'\n" +
                                    "echo new > \"${2#/D=}/VERSION\"\n");
  const int pid = ExitedZombie();
  // The digest is computed from the package itself, so it matches.
  auto run = RunHelper(Args(pid, pkg, Sha256Hex(ReadFile(pkg))));
  EXPECT_EQ(run.exit_code, 0) << run.stderr_buf.String();
  EXPECT_EQ(ReadFile(argv_file), "/S\n/D=" + target_ + "\n");
  EXPECT_EQ(ReadFile(target_ + "/VERSION"), "new\n");
  // The relaunch is detached, so its marker may appear only after the helper has exited.
  EXPECT_TRUE(WaitForFile(marker_, 30s));
  EXPECT_FALSE(fs::exists(pkg));
  EXPECT_EQ(LastLogLine(), "update installed successfully");

  // The cache, its logs and the log file are the user's alone; no private copy is left.
  struct stat st {};
  ::stat(cache_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const auto logs = LogFiles(cache_ + "/logs");
  ASSERT_EQ(logs.size(), 1u);
  // "update-", a 14-digit stamp and ".log" make 25 characters.
  EXPECT_TRUE(logs[0].starts_with("update-") && logs[0].size() == 25) << logs[0];
  ::stat((cache_ + "/logs/" + logs[0]).c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only logs remains in the cache, which shows the install-* work folder was removed.
  EXPECT_EQ(LogFiles(cache_), std::vector<std::string>{"logs"});
  const std::string line = ReadFile(cache_ + "/logs/" + logs[0]);
  // Checks the separators at their fixed positions in the first log line.
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[13], ':');
}

TEST_F(HelperRunTest, FailuresEndWithTheirStatusAndLogLine) {
  const std::string ran = dir_.Path() + "/installer-ran";
  const std::string pkg = Installer("touch '" + ran + "'\necho boom\nexit 1\n");
  const std::string digest = Sha256Hex(ReadFile(pkg));

  // Installer failing: 4, package kept, no relaunch.
  auto run = RunHelper(Args(ExitedZombie(), pkg, digest));
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(LastLogLine(), "install failed: run installer: exit status 1: boom");
  // The package remains because deletion only follows a successful launch.
  EXPECT_TRUE(fs::exists(pkg));
  EXPECT_FALSE(fs::exists(marker_));
  fs::remove(ran);

  // A digest that does not match: the installer never runs.
  run = RunHelper(Args(ExitedZombie(), pkg, std::string(64, '0')));
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(LastLogLine(), "install failed: update asset sha256 mismatch");
  // The file the installer would touch is absent, so the copy never ran.
  EXPECT_FALSE(fs::exists(ran));

  // A launch target that cannot start.
  const std::string ok_pkg = Installer("exit 0\n");
  auto args = Args(ExitedZombie(), ok_pkg, Sha256Hex(ReadFile(ok_pkg)));
  // Index 7 is the launch path; a missing program makes posix_spawn fail after a successful
  // install.
  args[7] = dir_.Path() + "/missing";
  run = RunHelper(args);
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(LastLogLine(),
            "install failed: launch Orvello: fork/exec " + args[7] + ": no such file or directory");

  // An invalid request is logged; a bad command line is not.
  run = RunHelper(Args(0, pkg, digest));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(LastLogLine(), "invalid update request: pid is required");
  // The cache is removed so the next runs can show that they create nothing.
  fs::remove_all(cache_);
  run = RunHelper({"--pid", "abc"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.stderr_buf.String().find("invalid value \"abc\" for flag -pid"),
            std::string::npos);
  // The usage text follows the problem on standard error.
  EXPECT_NE(run.stderr_buf.String().find("-version string"), std::string::npos);
  EXPECT_FALSE(fs::exists(cache_));
  run = RunHelper({"-h"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(HelperRunTest, StillRunningProgramEndsWithThree) {
  const std::string pkg = Installer("exit 0\n");
  RunOptions options;
  options.exit_timeout = 1s;
  // Only the cache variable is set; Run is called in-process here.
  options.getenv = [this](const char* n) {
    return std::string(n) == "ORVELLO_UPDATE_CACHE_DIR" ? cache_ : std::string();
  };
  // The test's own pid never exits, so after the 1 s timeout the result is 3.
  EXPECT_EQ(updater::Run(Args(::getpid(), pkg, Sha256Hex(ReadFile(pkg))), options), 3);
  EXPECT_EQ(LastLogLine(), "wait for Orvello exit: timed out waiting for Orvello to exit");
  // The package is kept because the install never started.
  EXPECT_TRUE(fs::exists(pkg));
}

TEST_F(HelperRunTest, LogsArePrunedToTwoBeforeTheNewOne) {
  for (int day = 1; day <= 5; day++) {
    // Five old logs: pruning leaves two, then the run's own log makes three, alongside readme.txt.
    dir_.Write("cache/logs/update-2024010" + std::to_string(day) + "000000.log", "old\n");
  }
  dir_.Write("cache/logs/readme.txt", "x");
  const std::string pkg = Installer("exit 0\n");
  auto run = RunHelper(Args(ExitedZombie(), pkg, Sha256Hex(ReadFile(pkg))));
  EXPECT_EQ(run.exit_code, 0);
  const auto files = LogFiles(cache_ + "/logs");
  // The fourth file is the new log, whose stamp sorts last.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], "readme.txt");
  EXPECT_EQ(files[1], "update-20240104000000.log");
  EXPECT_EQ(files[2], "update-20240105000000.log");
}

// The whole road: signed manifest → check → download → digest → helper → relaunch.
TEST_F(HelperRunTest, FetchVerifyDownloadInstall) {
  testing::FakeUpdateHost host;
  const std::string package = "#!/bin/bash\necho 1.2.0 > \"${2#/D=}/VERSION\"\n";
  host.Publish({.version = "1.2.0", .platform = "linux-amd64", .package_name = "setup.sh",
                .package = package, .notes = "faster"});

  net::Client client;
  auto reply = client.Do(Background(), *net::NewRequest("GET", host.ManifestURL()));
  ASSERT_TRUE(reply.has_value());
  auto manifest = ParseUpdateManifest(reply->body);
  ASSERT_TRUE(manifest.has_value());
  const std::string key = host.PublicKeyBase64();
  // The public key reaches VerifyUpdateManifest through the getenv callback.
  Getenv getenv = [&key](const char* n) {
    return std::string(n) == "ORVELLO_UPDATE_PUBLIC_KEY" ? key : std::string();
  };
  ASSERT_TRUE(VerifyUpdateManifest(*manifest, getenv).has_value());
  const UpdateAsset& asset = manifest->assets.at("linux-amd64");
  auto download = client.Do(Background(), *net::NewRequest("GET", asset.url));
  ASSERT_TRUE(download.has_value());
  // The downloaded bytes must match the manifest digest before they are staged.
  ASSERT_EQ(Sha256Hex(download->body), asset.sha256);
  const std::string staged = dir_.Write("staging/setup.sh", download->body, 0700);

  // The helper checks the digest again on its private copy before running it.
  auto run = RunHelper(Args(ExitedZombie(), staged, asset.sha256));
  EXPECT_EQ(run.exit_code, 0) << run.stderr_buf.String();
  EXPECT_EQ(ReadFile(target_ + "/VERSION"), "1.2.0\n");
  EXPECT_TRUE(WaitForFile(marker_, 30s));
}

}  // namespace
}  // namespace orvello::updater
