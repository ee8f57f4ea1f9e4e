/*
 * Tests the logger through CaptureForTest and a file output. It checks field conversion and Get,
 * the exact line format with quoting and number forms, level filtering that affects output but not
 * capture, a failing SetOutputFile, and concurrent logging. The fixture pins a fake clock so every
 * time field is fixed. It restores level kInfo and stderr output after each test, because both are
 * process-wide.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvello::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLevel(Level::kInfo); }
  void TearDown() override {
    SetLevel(Level::kInfo);
    SetOutputStderr();
  }
  // The 123456789 ns part checks the millisecond cut: lines print .123.
  FakeClock clock_{Date(2024, 5, 1, 10, 0, 0, 123456789)};
  ScopedProcessClock scoped_clock_{clock_};
};

TEST_F(LogTest, CapturesRecordsWithFields) {
  CaptureForTest capture;
  // The integer 2 and the 1500 ms duration become the texts "2" and "1.5s" when the Fields are
  // made.
  Warn("loaded tape with invalid lines", {{"path", "/x"}, {"invalid_lines", 2}});
  Info("done", {{"ok", true}, {"took", std::chrono::milliseconds(1500)}});

  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[0].message, "loaded tape with invalid lines");
  EXPECT_EQ(records[0].fields, (Fields{{"path", "/x"}, {"invalid_lines", "2"}}));
  ASSERT_NE(records[0].Get("invalid_lines"), nullptr);
  EXPECT_EQ(*records[0].Get("invalid_lines"), "2");
  EXPECT_EQ(records[0].Get("missing"), nullptr);
  EXPECT_EQ(records[0].time, Date(2024, 5, 1, 10, 0, 0, 123456789));
  EXPECT_EQ(records[0].Line(),
            "time=2024-05-01T10:00:00.123Z level=WARN msg=\"loaded tape with invalid lines\" "
            "path=/x invalid_lines=2");
  EXPECT_EQ(records[1].Line(),
            "time=2024-05-01T10:00:00.123Z level=INFO msg=done ok=true took=1.5s");
  EXPECT_EQ(capture.WithMessage("done").size(), 1u);
}

TEST_F(LogTest, QuotesValuesThatNeedIt) {
  struct Case {
    FieldValue value;
    std::string want;
  };
  // Each case pairs one value with the expected key=value suffix; the raw strings show the escapes
  // exactly as they appear in the line.
  std::vector<Case> cases = {
      {"plain", "k=plain"},
      {"", "k=\"\""},
      {"two words", "k=\"two words\""},
      {"a=b", "k=\"a=b\""},
      {"say \"hi\"", R"(k="say \"hi\"")"},
      {"back\\slash", R"(k=back\slash)"},
      {"line\nbreak\t", R"(k="line\nbreak\t")"},
      {"caf\xc3\xa9", "k=caf\xc3\xa9"},
      {"bad\xff", R"(k="bad\xff")"},
      {"nb\xc2\xa0sp", R"(k="nb\u00a0sp")"},
      {-42, "k=-42"},
      {1.5, "k=1.5"},
      {1e6, "k=1e+06"},
      {123456.0, "k=123456"},
      {0.0001, "k=0.0001"},
      {0.00001, "k=1e-05"},
      {::orvello::Error("open x: no such file"), "k=\"open x: no such file\""},
      {Time::FromUnix(0), "k=1970-01-01T00:00:00.000Z"},
      {std::chrono::microseconds(1), "k=1\u00b5s"},
  };
  CaptureForTest capture;
  // Moved out because Field takes the FieldValue's text by move.
  for (Case& c : cases) Info("m", {{"k", std::move(c.value)}});
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const std::string line = records[i].Line();
    // Compares from " k=" on, which skips the time, level and msg parts.
    EXPECT_EQ(line.substr(line.find(" k=") + 1), cases[i].want);
  }
}

TEST_F(LogTest, LevelFiltersOutputButNotCapture) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("orvello-log-test-" + std::to_string(::getpid()) + ".log");
  // Removed first so the comparison below sees only this test's lines; has_value means the file
  // was opened.
  std::filesystem::remove(path);
  ASSERT_TRUE(SetOutputFile(path.string()).has_value());

  CaptureForTest capture;
  EXPECT_FALSE(Enabled(Level::kDebug));
  Debug("hidden");
  Info("shown", {{"n", 1}});
  SetLevel(Level::kError);
  EXPECT_EQ(GetLevel(), Level::kError);
  Warn("hidden too");
  Error("failed", {{"error", "boom"}});
  SetOutputStderr();

  // Four records were captured, including the debug and warn records the level kept out of the
  // file.
  EXPECT_EQ(capture.Records().size(), 4u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "time=2024-05-01T10:00:00.123Z level=INFO msg=shown n=1\n"
            "time=2024-05-01T10:00:00.123Z level=ERROR msg=failed error=boom\n");
  std::filesystem::remove(path);
}

TEST_F(LogTest, SetOutputFileReportsFailure) {
  // The path lies in a missing directory under /proc, so the open fails and the Status carries the
  // "open log file" text.
  auto status = SetOutputFile("/proc/orvello-no-such-dir/x.log");
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().Message().find("open log file"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLoggingKeepsEveryRecord) {
  CaptureForTest capture;
  // Info output is off, but Log still captures every record.
  SetLevel(Level::kError);  // keep the test output quiet
  {
    // The jthreads join when the vector leaves this scope, so all 4 × 250 = 1000 records are in
    // before the count.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([t] {
        for (int i = 0; i < 250; i++) Info("tick", {{"thread", t}, {"i", i}});
      });
    }
  }
  EXPECT_EQ(capture.WithMessage("tick").size(), 1000u);
}

}  // namespace
}  // namespace orvello::log
