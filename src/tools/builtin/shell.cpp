/*
 * Builds the shell invocation for one command and the head-and-tail bounded buffers for its output
 * streams, and turns such a buffer into text. The three factory functions read the same shared
 * limits, so a capture and a standalone buffer keep the same bytes.
 */
#include "tools/builtin/shell.h"

namespace orvello::tools::builtin {

process::Command ShellCommand(std::string_view command) {
  process::Command cmd = process::ShellCommand(command);
  process::HideWindow(&cmd);
  return cmd;
}

process::Output LimitedCapture() {
  return process::Output::Capture(kShellOutputHead, kShellOutputTail);
}

process::HeadTailBuffer NewLimitedOutput() {
  return process::HeadTailBuffer(kShellOutputHead, kShellOutputTail);
}

std::string LimitedOutputString(const process::HeadTailBuffer& out) {
  // An untruncated buffer returns Head alone; a truncated one inserts a marker between Head and
  // Tail that reports OmittedBytes.
  if (!out.Truncated()) return std::string(out.Head());
  std::string marker = "\n[... " + std::to_string(out.OmittedBytes()) + " bytes omitted ...]\n";
  std::string text;
  // Reserving the full size first means the three appends allocate only once.
  text.reserve(out.Head().size() + marker.size() + out.Tail().size());
  text.append(out.Head());
  text.append(marker);
  text.append(out.Tail());
  return text;
}

}  // namespace orvello::tools::builtin
