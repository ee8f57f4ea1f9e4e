/*
 * Tests the JSON-lines tape store through Append, Load and LoadWithRecovery, and through
 * internal::ReadTape for split reads. Each test gets a fresh temporary root with umask 022, and a
 * store aimed at a "tapes" folder under it that does not exist yet, so refusals can be checked to
 * create nothing. Tests plant raw bytes with WriteTape, then compare file bytes, permission bits,
 * per-line warnings and captured log records. The golden lines fix the on-disk form: one compact
 * JSON object per line with keys kind, payload and created_at, each ending in a line feed.
 */
#include "tape/jsonl/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/log.h"

namespace orvello::tape::jsonl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class JsonlStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // umask is process-wide and is restored in TearDown; pinning it at 022 makes the 0700/0600
    // modes checked later depend only on the modes the store asks for.
    old_umask_ = ::umask(022);
    std::string tmpl = (fs::temp_directory_path() / "tape-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place inside the buffer, which is why tmpl.data() is passed
    // and tmpl is read back afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Left uncreated on purpose: the store must make it on the first successful append, and tests
    // assert it is still absent after refused calls.
    dir_ = root_ + "/tapes";
    store_ = NewStore(dir_);
  }
  void TearDown() override {
    // Removes everything under the root, including planted folders and the plain file used to
    // block mkdir.
    fs::remove_all(root_);
    ::umask(old_umask_);
  }

  std::string TapePath(const std::string& session) const { return dir_ + "/" + session + ".jsonl"; }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Bypasses the store to plant damaged or hand-made tapes; binary mode keeps "\r\n" and a missing
  // final line feed exactly as given.
  void WriteTape(const std::string& session, const std::string& content) const {
    fs::create_directories(dir_);
    std::ofstream(TapePath(session), std::ios::binary) << content;
  }

  // The name is pasted into the JSON unescaped, so callers pass plain names only.
  static Entry Event(const std::string& name, Time at = Date(2025, 1, 2, 3, 4, 5)) {
    return Entry{"event", R"({"name":")" + name + R"("})", at};
  }

  mode_t old_umask_ = 0;
  std::string root_;
  std::string dir_;
  std::shared_ptr<Store> store_;
  ContextPtr ctx_ = Background();
};

TEST_F(JsonlStoreTest, AppendWritesGoldenLinesAndLoadReadsThemBack) {
  Entry first{"message", R"({ "id" : "m1", "n" : 1.50, "text" : "a<b" })",
              Date(2025, 1, 2, 3, 4, 5, 123456789)};
  Entry second = Event("turn.done", Date(2025, 1, 2, 3, 4, 6));
  ASSERT_TRUE(store_->Append(ctx_, "s1", first));
  ASSERT_TRUE(store_->Append(ctx_, "s1", second));

  EXPECT_EQ(ReadFile(TapePath("s1")),
            R"({"kind":"message","payload":{"id":"m1","n":1.50,"text":"a\u003cb"},)"
            R"("created_at":"2025-01-02T03:04:05.123456789Z"})"
            "\n"
            R"({"kind":"event","payload":{"name":"turn.done"},"created_at":"2025-01-02T03:04:06Z"})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The store creates the tape folder as owner-only; with umask 022 a wider requested mode would
  // show up here.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(TapePath("s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto entries = store_->Load(ctx_, "s1");
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  // The payload comes back as it stands in the file.
  EXPECT_EQ((*entries)[0].payload, R"({"id":"m1","n":1.50,"text":"a\u003cb"})");
  EXPECT_EQ((*entries)[0].created_at, first.created_at);
  // Entry equality covers kind, payload text and created_at, so the whole second entry survives
  // the round trip.
  EXPECT_EQ((*entries)[1], second);
}

TEST_F(JsonlStoreTest, SessionIdsAndEntriesAreChecked) {
  struct Case {
    std::string id;
    std::string want;
  };
  // Refusal messages quote the id in escaped form; an embedded NUL byte appears as \x00.
  const std::vector<Case> cases = {
      {"", "session id is required"},
      {"a/b", R"(invalid session id "a/b")"},
      {"..\\x", R"(invalid session id "..\\x")"},
      {std::string("a\0b", 3), R"(invalid session id "a\x00b")"},
  };
  for (const Case& c : cases) {
    Status st = store_->Append(ctx_, c.id, Event("x"));
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    auto loaded = store_->Load(ctx_, c.id);
    ASSERT_FALSE(loaded) << c.want;
    EXPECT_EQ(loaded.error().Message(), c.want);
  }
  // The pointer overload refuses nullptr before any file work.
  Status st = store_->Append(ctx_, "s", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "append tape entry: nil entry");
  // Nothing was touched by any of the refusals.
  EXPECT_FALSE(fs::exists(dir_));

  // A context cancelled before the call makes Append fail with kCanceled and Load fail as well,
  // still without creating the folder.
  auto [cancel_ctx, cancel] = WithCancel(ctx_);
  cancel();
  st = store_->Append(cancel_ctx, "s", Event("x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  EXPECT_FALSE(store_->Load(cancel_ctx, "s"));
  EXPECT_FALSE(fs::exists(dir_));
}

// A session with no file is not an error: Load succeeds with zero entries.
TEST_F(JsonlStoreTest, MissingTapeIsEmpty) {
  auto entries = store_->Load(ctx_, "nobody");
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_TRUE(entries->empty());
}

TEST_F(JsonlStoreTest, DamagedLinesAreSkippedReportedAndLogged) {
  const std::string good =
      R"({"kind":"event","payload":{"name":"a"},"created_at":"2025-01-02T03:04:05Z"})";
  WriteTape("s", good + "\n" +                 // 1
                     "{not json\n" +           // 2
                     "\n" +                    // 3 blank
                     "   " + good + " \r\n" +  // 4 padded
                     R"({"kind":"event","created_at":"yesterday"})"
                     "\n" +                                                  // 5 bad time
                     "[1,2]\n" +                                             // 6 not an object
                     R"({"kind":"event","payload":{"name":"tail"},"crea)");  // 7 partial, no \n
  // Installed before the load so that the store's log records are collected.
  log::CaptureForTest capture;
  auto [result, status] = store_->LoadWithRecovery(ctx_, "s");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(result.values.size(), 2u);
  std::vector<int64_t> lines;
  for (const auto& w : result.warnings) {
    EXPECT_EQ(w.path, TapePath("s"));
    EXPECT_FALSE(w.message.empty());
    lines.push_back(w.line);
  }
  // Warning line numbers are 1-based and count blank lines too.
  EXPECT_EQ(lines, (std::vector<int64_t>{2, 5, 6, 7}));
  EXPECT_THAT(result.warnings[0].message, HasSubstr("invalid character"));
  EXPECT_THAT(result.warnings[1].message, HasSubstr("parsing time"));

  // The store logs one warning record per load carrying the invalid-line count, not one record per
  // bad line.
  auto logged = capture.WithMessage("loaded tape with invalid lines");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::kWarn);
  ASSERT_NE(logged[0].Get("invalid_lines"), nullptr);
  EXPECT_EQ(*logged[0].Get("invalid_lines"), "4");
  EXPECT_EQ(*logged[0].Get("path"), TapePath("s"));

  // Load gives the entries alone.
  auto entries = store_->Load(ctx_, "s");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
}

// Plain Load also reports skipped lines through the log, even though it returns only the entries.
TEST_F(JsonlStoreTest, OneDamagedLineAmongGoodOnesIsOneWarning) {
  const std::string good = R"({"kind":"event","payload":{},"created_at":"2025-01-02T03:04:05Z"})";
  WriteTape("s", good + "\n{not json\n" + good + "\n");
  log::CaptureForTest capture;
  auto entries = store_->Load(ctx_, "s");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
  auto logged = capture.WithMessage("loaded tape with invalid lines");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Get("invalid_lines"), "1");
}

// The tape ends mid-line with no line feed; the next append must start on a fresh line so that
// only that partial line is lost.
TEST_F(JsonlStoreTest, AppendAfterPartialLastLineLosesOnlyThatLine) {
  const std::string good =
      R"({"kind":"event","payload":{"name":"a"},"created_at":"2025-01-02T03:04:05Z"})";
  WriteTape("s", good + "\n" + R"({"kind":"event","payl)");
  ASSERT_TRUE(store_->Append(ctx_, "s", Event("b")));
  ASSERT_TRUE(store_->Append(ctx_, "s", Event("c")));

  auto [result, status] = store_->LoadWithRecovery(ctx_, "s");
  ASSERT_TRUE(status);
  ASSERT_EQ(result.values.size(), 3u);
  EXPECT_EQ(result.values[1].payload, R"({"name":"b"})");
  EXPECT_EQ(result.values[2].payload, R"({"name":"c"})");
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0].line, 2);
  EXPECT_TRUE(ReadFile(TapePath("s")).ends_with("\n"));
}

TEST_F(JsonlStoreTest, LinesHaveNoLengthLimit) {
  std::string big(5 * 1024 * 1024, 'x');
  Entry entry{"message", R"({"content":")" + big + R"("})", Date(2025, 1, 1)};
  ASSERT_TRUE(store_->Append(ctx_, "s", entry));
  ASSERT_TRUE(store_->Append(ctx_, "s", Event("after")));
  auto entries = store_->Load(ctx_, "s");
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  // The 14 extra bytes are the {"content":""} wrapper around the 5 MiB of x's, so the payload
  // comes back unchanged in length.
  EXPECT_EQ((*entries)[0].payload.size(), big.size() + 14);
}

TEST_F(JsonlStoreTest, FileSystemFailuresAreWrapped) {
  // The tape file is a folder: appends cannot open it, loads cannot read it.
  fs::create_directories(TapePath("d"));
  Status st = store_->Append(ctx_, "d", Event("x"));
  ASSERT_FALSE(st);
  // OS errors are wrapped with a step prefix ("open tape file" or "read tape file") plus the
  // failing call and path.
  EXPECT_EQ(st.error().Message(), "open tape file: open " + TapePath("d") + ": is a directory");
  auto loaded = store_->Load(ctx_, "d");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "read tape file: read " + TapePath("d") + ": is a directory");

  // The tape folder lies under a plain file.
  std::ofstream(root_ + "/file") << "x";
  // The store's folder lies under a regular file, so creating it fails at mkdir.
  auto blocked = NewStore(root_ + "/file/tapes");
  st = blocked->Append(ctx_, "s", Event("x"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("create tape dir: mkdir "));
}

// A tape read in parts, by one thread or several, gives what one reader going from the first
// line to the last gives: the same entries and warnings in the same order, wherever the
// part borders fall (inside a line, on a line feed, in a run of blank lines).
TEST_F(JsonlStoreTest, ReadingInPartsGivesWhatOneReaderGives) {
  auto event = [](int i) {
    return R"({"kind":"event","payload":{"n":)" + std::to_string(i) +
           R"(},"created_at":"2025-01-02T03:04:05Z"})";
  };
  std::string mixed;
  // Broken lines follow i = 3, 10, 17, 24, 31 and 38, giving six warnings. The blank and
  // whitespace-only pairs after every multiple of 5 give none.
  for (int i = 0; i < 40; ++i) {
    mixed += event(i) + "\n";
    if (i % 7 == 3) mixed += "{broken\n";
    if (i % 5 == 0) mixed += "\n \n";
  }
  // 3000 bytes long, so part borders are likely to fall inside it.
  const std::string long_line =
      R"({"kind":"message","payload":{"content":")" + std::string(3000, 'x') + R"("}})";
  struct Case {
    std::string tape;
    size_t values;
    size_t warnings;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"\n", 0, 0},
      {"\n\n\n\n\n\n", 0, 0},
      {event(1), 1, 0},  // no line feed at the end
      {event(1) + "\n" + event(2), 2, 0},
      {"{broken\n\n  " + event(1) + " \r\n[1]\n" + event(2) + "\n" + R"({"kind":"event","payl)", 2,
       3},
      {mixed, 40, 6},
      {event(1) + "\n" + long_line + "\n" + event(2) + "\n", 3, 0},
      {long_line + "\n{broken", 1, 1},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    WriteTape("s", cases[c].tape);
    UniqueFd fd(::open(TapePath("s").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    // The one-part, one-thread read is the reference the split reads must match.
    auto [want, want_status] = internal::ReadTape(ctx_, fd.Get(), TapePath("s"), 1, 1);
    ASSERT_TRUE(want_status);
    EXPECT_EQ(want.values.size(), cases[c].values);
    EXPECT_EQ(want.warnings.size(), cases[c].warnings);
    // 10000 parts is more parts than most of these tapes have bytes, forcing empty and one-byte
    // parts.
    for (int parts : {2, 3, 7, 10000}) {
      for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(parts) + " parts, " + std::to_string(threads) + " threads");
        auto [got, status] = internal::ReadTape(ctx_, fd.Get(), TapePath("s"), parts, threads);
        ASSERT_TRUE(status) << status.error().Message();
        EXPECT_EQ(got.values, want.values);
        EXPECT_EQ(got.warnings, want.warnings);
      }
    }
  }
}

TEST_F(JsonlStoreTest, ReadingInPartsStopsWhereOneReaderStops) {
  // Encoding an Entry yields exactly one tape line, so the tape is a broken line followed by 50
  // good ones.
  const std::string line = *json::Encode(Event("e"));
  std::string tape = "{broken\n";
  for (int i = 0; i < 50; ++i) tape += line + "\n";
  WriteTape("s", tape);
  UniqueFd fd(::open(TapePath("s").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  // Cancelled: every reader stops after the line it is on.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  for (int parts : {1, 4, 50}) {
    SCOPED_TRACE(parts);
    // Even with 50 parts and 3 threads, the merged result matches a single reader's: the line-1
    // warning and no values.
    auto [got, status] = internal::ReadTape(cancelled, fd.Get(), TapePath("s"), parts, 3);
    ASSERT_FALSE(status);
    EXPECT_TRUE(Is(status.error(), kCanceled));
    EXPECT_TRUE(got.values.empty());
    ASSERT_EQ(got.warnings.size(), 1u);
    EXPECT_EQ(got.warnings[0].line, 1);
  }

  // A file that cannot be read: the error of the first part.
  fs::create_directories(TapePath("d"));
  // Opening a directory read-only succeeds; it is the read that fails, which exercises the
  // read-error path.
  UniqueFd dir(::open(TapePath("d").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  for (int parts : {1, 4}) {
    SCOPED_TRACE(parts);
    auto [got, status] = internal::ReadTape(ctx_, dir.Get(), TapePath("d"), parts, 3);
    ASSERT_FALSE(status);
    // With several parts, the error reported is the first part's, worded like the single-read
    // error.
    EXPECT_EQ(status.error().Message(),
              "read tape file: read " + TapePath("d") + ": is a directory");
    EXPECT_TRUE(got.values.empty());
  }
}

TEST_F(JsonlStoreTest, ConcurrentAppendsAndLoadsNeverSeePartialLines) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 40;
  // Long payloads make a torn or interleaved line likely if the lock did not hold.
  const std::string pad(4000, 'p');
  std::atomic<bool> done{false};
  std::atomic<int> bad_loads{0};
  std::atomic<int> loads{0};
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&] {
        size_t last = 0;
        while (!done.load()) {
          auto [result, status] = store_->LoadWithRecovery(ctx_, "shared");
          ++loads;
          // A load counts as bad if it fails, if it warns (a torn or interleaved line), or if it
          // sees fewer entries than the previous load.
          if (!status || !result.warnings.empty() || result.values.size() < last) ++bad_loads;
          last = result.values.size();
        }
      });
    }
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          Entry e{"event",
                  R"({"name":")" + std::to_string(w) + ":" + std::to_string(i) + R"(","pad":")" +
                      pad + R"("})",
                  Now()};
          Status st = store_->Append(ctx_, "shared", e);
          EXPECT_TRUE(st) << st.error().Message();
        }
      });
    }
    // Clearing the vector joins the writer jthreads, so every append has finished before the
    // readers are told to stop; leaving the block then joins the readers.
    writers.clear();
    done = true;
  }
  EXPECT_EQ(bad_loads.load(), 0);
  EXPECT_GT(loads.load(), 0);

  auto [result, status] = store_->LoadWithRecovery(ctx_, "shared");
  ASSERT_TRUE(status);
  EXPECT_TRUE(result.warnings.empty());
  ASSERT_EQ(result.values.size(), static_cast<size_t>(kWriters * kPerWriter));
  // Each writer's entries keep their order.
  std::map<int, int> next;
  for (const Entry& e : result.values) {
    // Each payload starts with {"name":", which is 9 characters, so the writer number runs from
    // index 9 to the colon. For {"name":"3:17",... this gives w = 3 and i = 17, because stoi stops
    // at the quote.
    size_t colon = e.payload.find(':', 9);
    int w = std::stoi(e.payload.substr(9, colon - 9));
    int i = std::stoi(e.payload.substr(colon + 1));
    // Each writer's indices must appear as 0, 1, 2, ... in file order; entries from different
    // writers may interleave.
    EXPECT_EQ(i, next[w]++);
  }
}

}  // namespace
}  // namespace orvello::tape::jsonl
