/*
 * Helpers for tests that run programs. One reads a whole file into a string; the other starts a
 * command with standard output and error both written to one file.
 */
#include "testing/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/context.h"
#include "base/syserr.h"

namespace orvello::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<std::unique_ptr<process::Process>> StartLogged(process::Command cmd,
                                                      const std::string& out_path) {
  // Created with mode 0600 and truncated, so output from an earlier run is gone.
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", out_path, errno));
  cmd.stdout_to = process::Output::File(fd);
  cmd.stderr_to = process::Output::SameAsStdout();
  auto p = process::Start(Background(), std::move(cmd));
  ::close(fd);
  return p;
}

}  // namespace orvello::testing
