// The project's own programs run by tests: started with standard output and error going to
// one file, which the test reads while the program runs.
//
//   auto p = testing::StartLogged(std::move(cmd), dir.Path("out"));
//   ... testing::ReadFile(dir.Path("out")) ...
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "process/command.h"

namespace orvello::testing {

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Starts cmd with its standard output and error written to out_path (created or emptied).
// Errors: opening out_path, the start's.
Result<std::unique_ptr<process::Process>> StartLogged(process::Command cmd,
                                                      const std::string& out_path);

}  // namespace orvello::testing
