/*
 * Tests the JSON forms of the records: the exact bytes of a stored case file, a round trip that
 * reproduces them, the omit-empty rules of the shell records, and the shape of random ids.
 * FullCase holds one finished attempt and one queued attempt, so both written forms of an attempt
 * appear in the golden text.
 */
#include "verify/records.h"

#include <gtest/gtest.h>

#include "verify/verify.h"

namespace orvello::verify {
namespace {

// Attempt 1 finished with exit code 0 and both artifacts. Attempt 2 is queued, with no exit code,
// output or times. updated_at carries 120 ns to show how fractional seconds are written.
CaseRecord FullCase() {
  Attempt ran{
      .attempt = 1,
      .input = R"({"command":"go test ./...","cwd":"pkg","timeout_sec":60})",
      .output = R"({"exit_code":0,"summary":"command passed"})",
      .status = "passed",
      .tool_call_id = "vt_0123456789ab",
      .exit_code = 0,
      .started_at = Date(2024, 5, 6, 7, 8, 9, 500000000),
      .finished_at = Date(2024, 5, 6, 7, 8, 10),
      .artifacts = {{"stdout", "va_aaaaaaaaaaaa_stdout"}, {"stderr", "va_aaaaaaaaaaaa_stderr"}},
      .error = ""};
  Attempt queued{.attempt = 2, .input = R"({"command":"a < b && c"})", .status = "created"};
  return CaseRecord{.id = "vc_0123456789ab",
                    .task_id = "turn-1",
                    .kind = "shell",
                    .status = "failed",
                    .required = true,
                    .max_attempts = 3,
                    .workspace_revision = "workspace:abc",
                    .target_files = {"a.go", "b.go"},
                    .attempts = {ran, queued},
                    .created_at = Date(2024, 5, 6, 7, 8, 0),
                    .updated_at = Date(2024, 5, 6, 7, 8, 10, 120)};
}

TEST(RecordsTest, CaseFileGoldenBytes) {
  auto text = EncodeCaseFile(FullCase());
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({
  "id": "vc_0123456789ab",
  "task_id": "turn-1",
  "kind": "shell",
  "status": "failed",
  "required": true,
  "max_attempts": 3,
  "workspace_revision": "workspace:abc",
  "target_files": [
    "a.go",
    "b.go"
  ],
  "attempts": [
    {
      "attempt": 1,
      "input": {
        "command": "go test ./...",
        "cwd": "pkg",
        "timeout_sec": 60
      },
      "output": {
        "exit_code": 0,
        "summary": "command passed"
      },
      "status": "passed",
      "tool_call_id": "vt_0123456789ab",
      "exit_code": 0,
      "started_at": "2024-05-06T07:08:09.5Z",
      "finished_at": "2024-05-06T07:08:10Z",
      "artifacts": {
        "stderr": "va_aaaaaaaaaaaa_stderr",
        "stdout": "va_aaaaaaaaaaaa_stdout"
      }
    },
    {
      "attempt": 2,
      "input": {
        "command": "a \u003c b \u0026\u0026 c"
      },
      "status": "created",
      "started_at": "0001-01-01T00:00:00Z"
    }
  ],
  "created_at": "2024-05-06T07:08:00Z",
  "updated_at": "2024-05-06T07:08:10.00000012Z"
}
)");
}

// Decoding the file and encoding it again gives the same bytes. Exit code 0 stays present while an
// absent one stays absent, and the zero started_at reads back as zero.
TEST(RecordsTest, CaseFileReadsBackEqual) {
  auto text = EncodeCaseFile(FullCase());
  ASSERT_TRUE(text);
  auto back = json::Decode<CaseRecord>(*text);
  ASSERT_TRUE(back) << back.error().Message();
  auto again = EncodeCaseFile(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
  EXPECT_EQ(back->attempts[0].exit_code, std::optional<int64_t>(0));
  EXPECT_EQ(back->attempts[1].exit_code, std::nullopt);
  EXPECT_EQ(back->attempts[1].finished_at, std::nullopt);
  EXPECT_TRUE(back->attempts[1].started_at.IsZero());
}

// Empty members are left out, but an empty command and exit code 0 are written. A ShellRequest's
// Duration never is. A default case writes "attempts":null and leaves out target_files.
TEST(RecordsTest, ShellRecordsOmitEmptyMembers) {
  struct Case {
    std::string name;
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {"input, command only", json::Encode(ShellInput{.command = ""}), R"({"command":""})"},
      {"input, full",
       json::Encode(
           ShellInput{.command = "make", .cwd = "sub", .timeout_sec = 5, .target_files = {"x"}}),
       R"({"command":"make","cwd":"sub","timeout_sec":5,"target_files":["x"]})"},
      {"output, exit code 0 always written", json::Encode(ShellOutput{}), R"({"exit_code":0})"},
      {"output, full",
       json::Encode(ShellOutput{.exit_code = 3,
                                .stdout_artifact_id = "a_stdout",
                                .stderr_artifact_id = "a_stderr",
                                .stdout_truncated = true,
                                .stderr_truncated = true,
                                .summary = "s",
                                .error = "e"}),
       R"({"exit_code":3,"stdout_artifact_id":"a_stdout","stderr_artifact_id":"a_stderr",)"
       R"("stdout_truncated":true,"stderr_truncated":true,"summary":"s","error":"e"})"},
      {"request, time-out not written",
       json::Encode(ShellRequest{.command = "ls", .timeout = std::chrono::seconds(9)}),
       R"({"command":"ls"})"},
      {"case without attempts", json::Encode(CaseRecord{}),
       R"({"id":"","task_id":"","kind":"","status":"","required":false,"max_attempts":0,)"
       R"("workspace_revision":"","attempts":null,"created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got) << c.got.error().Message();
    EXPECT_EQ(*c.got, c.want);
  }
}

// An id is the prefix, "_" and 12 lowercase hex digits, 15 characters for "vc"; two calls give
// different ids.
TEST(RecordsTest, RandomIDs) {
  RandomIDGenerator gen;
  std::string a = gen.New("vc");
  std::string b = gen.New("vc");
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 15u);
  EXPECT_EQ(a.substr(0, 3), "vc_");
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 3), std::string::npos) << a;
}

}  // namespace
}  // namespace orvello::verify
