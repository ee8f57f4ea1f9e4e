// The "shell" kind of case: its input is a ShellInput, its run a ShellRunner call, its output
// a ShellOutput, and its judgement passed exactly when the command exited 0 without an error.
#pragma once

#include "verify/verify.h"

namespace orvello::verify {

// No state; thread-safe.
class ShellCase final : public Case {
 public:
  // Decodes the input (the decoder's error as it is) and runs it with a time-out of
  // timeout_sec seconds (the runner's default when 0).
  Execution Execute(const ContextPtr& ctx, std::string_view input, Runner& runner) override;
  // "blocked" for output that does not decode; "failed" for a non-zero exit code or an
  // error; else "passed".
  CaseStatus Judge(const ContextPtr& ctx, std::string_view output) override;
  Kind GetKind() const override;
  // The ShellOutput of the result: exit code 1 when the result has none; summary the error
  // text, else "command passed", else "command exited with code N".
  Result<std::string> Normalize(const ContextPtr& ctx, const RawResult& raw) override;
  // Errors: the decoder's, "command is required" (blank command),
  // "timeout_sec must be non-negative".
  orvello::Status ValidateInput(std::string_view input) override;
};

// Decodes a shell input the way model-given input is read: member names match without regard
// to letter case and unknown members are ignored.
Result<ShellInput> DecodeShellInput(std::string_view input);

}  // namespace orvello::verify
