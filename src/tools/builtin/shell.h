// What the foreground shell, the background shell tasks and the verification runner share:
// the shell invocation and the bounded output of one stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "process/buffer.h"
#include "process/command.h"

namespace orvello::tools::builtin {

// Bytes kept of one output stream: the whole stream up to the limit, past it the first
// kShellOutputHead and the last kShellOutputTail bytes.
inline constexpr size_t kShellOutputLimit = 65536;
inline constexpr size_t kShellOutputHead = 8192;
inline constexpr size_t kShellOutputTail = kShellOutputLimit - kShellOutputHead;

// The shell invocation of one command text (bash as found on PATH at this call, else /bin/sh),
// prepared by HideWindow: the shell leads a process group of its own, so that a kill reaches
// everything the command started.
process::Command ShellCommand(std::string_view command);

// A capture of one stream bounded as above.
process::Output LimitedCapture();
process::HeadTailBuffer NewLimitedOutput();

// The kept bytes; a cut stream shows its head, "\n[... N bytes omitted ...]\n" and its tail.
std::string LimitedOutputString(const process::HeadTailBuffer& out);

}  // namespace orvello::tools::builtin
