/*
 * Checks ShellCase input validation on accepted and refused JSON, and that Normalize produces the
 * expected ShellOutput JSON which Judge then maps to passed, failed or blocked.
 */
#include "verify/shell_case.h"

#include <gtest/gtest.h>

namespace orvello::verify {
namespace {

TEST(ShellCaseTest, ValidateInput) {
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"command":"make test"})", ""},
      {R"({"COMMAND":"make","Timeout_Sec":0,"other":1})", ""},
      {R"({"command":"  \n"})", "command is required"},
      {R"({})", "command is required"},
      {"null", "command is required"},
      {R"({"command":"make","timeout_sec":-1})", "timeout_sec must be non-negative"},
      {"", "unexpected end of JSON input"},
  };
  ShellCase shell;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Status st = shell.ValidateInput(c.input);
    // An accepted input must give an empty message; a refused one its exact error text.
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
  // A command of the wrong JSON type is refused; only the failure is checked, not the decoder's
  // wording.
  EXPECT_FALSE(shell.ValidateInput(R"({"command":5})"));
}

TEST(ShellCaseTest, NormalizeAndJudge) {
  struct Case {
    std::string name;
    RawResult raw;
    std::string output;
    std::string judged;
  } cases[] = {
      {"passed",
       {.exit_code = 0, .stdout_artifact_id = "va_1_stdout", .stderr_artifact_id = "va_1_stderr"},
       R"({"exit_code":0,"stdout_artifact_id":"va_1_stdout","stderr_artifact_id":"va_1_stderr",)"
       R"("summary":"command passed"})",
       "passed"},
      {"exit status",
       {.exit_code = 3, .stdout_truncated = true, .error = "exit status 3"},
       R"({"exit_code":3,"stdout_truncated":true,"summary":"exit status 3","error":"exit status 3"})",
       "failed"},
      {"non-zero exit without an error text",
       {.exit_code = 2},
       R"({"exit_code":2,"summary":"command exited with code 2"})",
       "failed"},
      {"no exit code counts as 1",
       {.exit_code = std::nullopt},
       R"({"exit_code":1,"summary":"command exited with code 1"})",
       "failed"},
      {"error with exit code 0",
       {.exit_code = 0, .error = "context canceled"},
       R"({"exit_code":0,"summary":"context canceled","error":"context canceled"})",
       "failed"},
  };
  ShellCase shell;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through Normalize and then Judge, so the judged status is read from the
    // encoded JSON, not from the RawResult.
    auto out = shell.Normalize(Background(), c.raw);
    ASSERT_TRUE(out);
    // The expected JSON leaves out empty strings and false flags, so only set members appear.
    EXPECT_EQ(*out, c.output);
    EXPECT_EQ(shell.Judge(Background(), *out), c.judged);
  }
  EXPECT_EQ(shell.Judge(Background(), "not json"), "blocked");
  // A string exit code does not decode as ShellOutput, so Judge answers blocked.
  EXPECT_EQ(shell.Judge(Background(), R"({"exit_code":"0"})"), "blocked");
}

}  // namespace
}  // namespace orvello::verify
