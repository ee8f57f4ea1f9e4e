/*
 * Tests the storage helpers against real files in a fresh temporary folder per test, under a fixed
 * umask of 022 so that expected modes are predictable. StorageTest creates and removes that folder
 * and restores the old umask; its Read, Put and Mode helpers inspect files directly. The cases
 * cover empty paths, mode handling, links planted at temporary names, exact error texts,
 * descriptor-relative replacement, a concurrent reader that must never see a torn file, the
 * JSON-lines warnings and length limit, and the JSON form of RecoveryResult.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"

namespace orvello::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A minimal record that each JSON-lines test line decodes into through the ReadJson below; the
// defaulted == lets whole results be compared.
struct Item {
  std::string name;
  int n = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

void WriteJson(json::Writer& w, const Item& v) {
  w.BeginObject().Field("name", v.name).Field("n", v.n).EndObject();
}
void ReadJson(json::ObjectReader& r, Item& out) {
  r.Get("name", out.name);
  r.Get("n", out.n);
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With umask 022, a requested 0644 stays 0644 and a requested 0666 becomes 0644.
    old_umask_ = ::umask(022);
    // mkdtemp rewrites the XXXXXX in place, hence the writable string.
    std::string tmpl = (fs::temp_directory_path() / "storage-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::umask(old_umask_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // lstat reports a link itself rather than its target; masking with 07777 keeps permission and
    // special bits and drops the file type.
    return st.st_mode & 07777;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(StorageTest, EmptyPathEverywhere) {
  // Every call runs while the vector is built; the reader's status is taken from .second.
  const std::vector<std::pair<std::string, Status>> cases = {
      {"EnsurePrivateDir", EnsurePrivateDir("")},
      {"WriteFile", WriteFile("", "x", 0644)},
      {"WriteFilePrivate", WriteFilePrivate("", "x")},
      {"WriteFileAtomic", WriteFileAtomic("", "x", 0644)},
      {"WriteFileAtomicPrivate", WriteFileAtomicPrivate("", "x")},
      {"ReadJSONLinesWithRecovery", ReadJSONLinesWithRecovery<Item>(Background(), "").second},
  };
  for (const auto& [name, st] : cases) {
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), "storage: empty path") << name;
    EXPECT_TRUE(Is(st.error(), kEmptyPath)) << name;
  }
  // No stray ".tmp", which is the empty path plus the suffix, may appear in the current folder.
  EXPECT_FALSE(fs::exists(".tmp"));
}

TEST_F(StorageTest, EnsurePrivateDirCreatesOwnerOnlyAndKeepsExisting) {
  // The test folder is opened up to 0755 first, so the check below shows that EnsurePrivateDir
  // leaves an existing folder's mode alone.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string deep = Path("a/b/c/");
  ASSERT_TRUE(EnsurePrivateDir(deep));
  // Each missing level gets 0700, and the trailing slash adds no extra level.
  for (const char* created : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Mode(Path(created)), 0700) << created;
  EXPECT_EQ(Mode(dir_), 0755);

  // A mode set by hand survives a repeat call on the folder and the creation of a child beneath
  // it.
  ASSERT_EQ(::chmod(Path("a/b").c_str(), 0751), 0);
  ASSERT_TRUE(EnsurePrivateDir(Path("a/b")));
  ASSERT_TRUE(EnsurePrivateDir(Path("a/b/d")));
  EXPECT_EQ(Mode(Path("a/b")), 0751);
  EXPECT_EQ(Mode(Path("a/b/d")), 0700);

  // A link to a folder counts as the folder.
  fs::create_directory_symlink(Path("a"), Path("link"));
  // stat follows the link to the existing a/b, so nothing is created.
  EXPECT_TRUE(EnsurePrivateDir(Path("link/b")));
}

TEST_F(StorageTest, EnsurePrivateDirErrors) {
  Put(Path("file"), "x");
  struct Case {
    std::string dir;
    std::string want;
  };
  // Both cases fail at the regular file. For the deep path the recursion reaches "file" first, so
  // the error names it rather than the requested folder.
  const std::vector<Case> cases = {
      {Path("file"), "mkdir " + Path("file") + ": not a directory"},
      {Path("file/sub/deeper"), "mkdir " + Path("file") + ": not a directory"},
  };
  for (const auto& c : cases) {
    Status st = EnsurePrivateDir(c.dir);
    ASSERT_FALSE(st) << c.dir;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
  }
}

TEST_F(StorageTest, WriteFileCreatesWithModeAndTruncatesKeepingMode) {
  const std::string p = Path("artifact.txt");
  ASSERT_TRUE(WriteFilePrivate(p, "first, longer content"));
  EXPECT_EQ(Read(p), "first, longer content");
  EXPECT_EQ(Mode(p), 0600);

  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // Truncating an existing file keeps its mode (0640), whatever mode is passed.
  ASSERT_TRUE(WriteFile(p, "second", 0600));
  EXPECT_EQ(Read(p), "second");
  EXPECT_EQ(Mode(p), 0640);

  // A missing parent is not created, and the open error comes back unwrapped.
  Status st = WriteFile(Path("missing/f"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + Path("missing/f") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(st.error()));
}

TEST_F(StorageTest, WriteFileAtomicReplacesWithGivenMode) {
  const std::string p = Path("sessions.json");
  ASSERT_TRUE(WriteFileAtomic(p, "{\"v\":1}\n", 0644));
  EXPECT_EQ(Read(p), "{\"v\":1}\n");
  EXPECT_EQ(Mode(p), 0644);

  ASSERT_TRUE(WriteFileAtomicPrivate(p, "{\"v\":2}\n"));
  EXPECT_EQ(Read(p), "{\"v\":2}\n");
  EXPECT_EQ(Mode(p), 0600);
  EXPECT_FALSE(fs::exists(p + ".tmp"));

  // Empty data still replaces the file.
  ASSERT_TRUE(WriteFileAtomic(p, "", 0600));
  EXPECT_EQ(Read(p), "");
}

TEST_F(StorageTest, WriteFileAtomicNeverFollowsPlantedTempLink) {
  const std::string p = Path("record.json");
  const std::string victim = Path("victim");
  Put(victim, "precious");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  // A dangling link would have let the writer create a file elsewhere.
  const std::string elsewhere = Path("elsewhere");
  // A link to an existing file and a dangling link are both tried. WriteTemp unlinks the link and
  // then creates a fresh file, so neither target is written or created.
  for (const std::string& link_target : {victim, elsewhere}) {
    fs::remove(p + ".tmp");
    fs::create_symlink(link_target, p + ".tmp");
    ASSERT_TRUE(WriteFileAtomicPrivate(p, "new")) << link_target;
    EXPECT_EQ(Read(p), "new");
    EXPECT_FALSE(fs::is_symlink(p)) << "the link itself must not become the target";
    EXPECT_EQ(Mode(p), 0600);
    // symlink_status looks at the name itself, so even a dangling link left at the temporary name
    // would be caught.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p + ".tmp")));
  }
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_EQ(Mode(victim), 0644);
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(StorageTest, WriteFileAtomicReplacesStaleTempFile) {
  const std::string p = Path("case.json");
  // A leftover of a crashed write, readable by everyone and longer than the new content.
  Put(p + ".tmp", "stale content that is much longer than the new one");
  ASSERT_EQ(::chmod((p + ".tmp").c_str(), 0666), 0);
  ASSERT_TRUE(WriteFileAtomicPrivate(p, "fresh"));
  EXPECT_EQ(Read(p), "fresh");
  // The mode comes from the call, not from the stale file's 0666.
  EXPECT_EQ(Mode(p), 0600);
  EXPECT_FALSE(fs::exists(p + ".tmp"));
}

TEST_F(StorageTest, WriteFileAtomicErrorsLeaveNothingBehind) {
  // Missing folder.
  const std::string missing = Path("nowhere/x.json");
  Status st = WriteFileAtomic(missing, "x", 0600);
  ASSERT_FALSE(st);
  // The outer text comes first, then the open error on the .tmp name; IsNotExist still sees the
  // cause's errno through the wrap.
  EXPECT_EQ(st.error().Message(), "storage: write tmp " + missing + ": open " + missing +
                                      ".tmp: no such file or directory");
  EXPECT_TRUE(IsNotExist(st.error()));
  EXPECT_FALSE(fs::exists(Path("nowhere")));

  // The target is a folder that cannot be replaced by a file.
  const std::string folder = Path("folder");
  fs::create_directories(folder + "/inside");
  // Renaming a file over a non-empty folder fails and the temporary is unlinked, leaving the
  // folder's contents untouched.
  st = WriteFileAtomic(folder, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "storage: rename " + folder + ": rename " + folder + ".tmp " +
                                      folder + ": is a directory");
  EXPECT_FALSE(fs::exists(folder + ".tmp"));
  EXPECT_TRUE(fs::is_directory(folder + "/inside"));

  // A folder sits at the temporary name and cannot be removed as a file.
  const std::string blocked = Path("blocked.json");
  fs::create_directory(blocked + ".tmp");
  // unlink fails on a folder and the exclusive create then hits EEXIST, so the unlink error is the
  // one reported.
  st = WriteFileAtomic(blocked, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "storage: write tmp " + blocked + ": remove " + blocked + ".tmp: is a directory");
  EXPECT_FALSE(fs::exists(blocked));
}

// Replacing a file in a folder that is not ours, through the folder's descriptor.
TEST_F(StorageTest, ReplaceFileAtKeepsModesAndOtherFiles) {
  // An O_PATH descriptor is enough, because it serves only as the base for the relative calls.
  UniqueFd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  struct Case {
    std::string name;
    int existing_mode;  // -1: no such file yet
    mode_t want;
  };
  // new.txt gets 0644 less umask 022, still 0644. Existing files keep their bits exactly, so 0666
  // survives despite the umask.
  const std::vector<Case> cases = {
      {"new.txt", -1, 0644},
      {"secret.txt", 0600, 0600},
      {"script.sh", 0755, 0755},
      {"shared.txt", 0666, 0666},  // kept as it was, umask or not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Path(c.name);
    if (c.existing_mode >= 0) {
      Put(p, "old");
      ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    // A file of the user's at the name other writers use for their temporary file.
    Put(p + ".tmp", "keep");
    ASSERT_TRUE(ReplaceFileAt(dir.Get(), c.name, "fresh", 0644, p));
    EXPECT_EQ(Read(p), "fresh");
    EXPECT_EQ(Mode(p), c.want);
    // Thanks to the unique temporary name, a user's own file at <name>.tmp is never touched.
    EXPECT_EQ(Read(p + ".tmp"), "keep");
  }
  // Nothing else is left in the folder.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.is_regular_file() ? 1 : 0;
  // Each case leaves two regular files, the target and the user's .tmp, so any leftover temporary
  // would raise the count.
  EXPECT_EQ(entries, 2 * static_cast<int>(cases.size()));
}

TEST_F(StorageTest, ReplaceFileAtStaysInTheOpenedFolder) {
  fs::create_directories(Path("ws/sub"));
  fs::create_directories(Path("elsewhere"));
  UniqueFd sub(::open(Path("ws/sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(sub.Valid());
  // The folder is swapped for a link after it was opened.
  fs::rename(Path("ws/sub"), Path("ws/moved"));
  fs::create_directory_symlink(Path("elsewhere"), Path("ws/sub"));
  // renameat works in the folder the descriptor holds, now at ws/moved, so the file lands there
  // and the link's target stays empty.
  ASSERT_TRUE(ReplaceFileAt(sub.Get(), "f.txt", "x", 0644, Path("ws/sub/f.txt")));
  EXPECT_EQ(Read(Path("ws/moved/f.txt")), "x");
  EXPECT_TRUE(fs::is_empty(Path("elsewhere")));
}

TEST_F(StorageTest, ReplaceFileAtErrorsLeaveNothingBehind) {
  fs::create_directories(Path("folder/inside"));
  UniqueFd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  Status st = ReplaceFileAt(dir.Get(), "folder", "x", 0644, Path("folder"));
  ASSERT_FALSE(st);
  // The random part cannot be predicted, so the message is checked by its prefix up to ".folder."
  // and by its suffix.
  EXPECT_THAT(st.error().Message(),
              StartsWith("storage: rename " + Path("folder") + ": rename " + Path(".folder.")));
  EXPECT_THAT(st.error().Message(),
              ::testing::EndsWith(".tmp " + Path("folder") + ": is a directory"));
  // Only the folder entry remains, which shows the temporary was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  UniqueFd missing(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::remove_all(Path("folder"));
  fs::remove(dir_);
  // The folder was deleted while this descriptor was open, so creating inside it fails with a
  // not-exist error.
  st = ReplaceFileAt(missing.Get(), "f", "x", 0644, Path("f"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotExist(st.error())) << st.error().Message();
  // The folder is recreated for TearDown; the empty name is rejected before the descriptor is ever
  // used.
  fs::create_directories(dir_);
  EXPECT_TRUE(Is(ReplaceFileAt(dir.Get(), "", "x", 0644, Path("f")).error(), kEmptyPath));
}

// Long names still get a temporary name within the file system's limit.
TEST_F(StorageTest, ReplaceFileAtLongName) {
  UniqueFd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A 255-byte name is kept only in part inside the temporary name: 237 bytes plus the leading dot
  // and the 17-byte suffix.
  const std::string name(255, 'n');
  ASSERT_TRUE(ReplaceFileAt(dir.Get(), name, "x", 0644, Path(name)));
  EXPECT_EQ(Read(Path(name)), "x");
}

TEST_F(StorageTest, WriteFileAtomicReaderSeesOldOrNewWhole) {
  const std::string p = Path("board.json");
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(WriteFileAtomicPrivate(p, a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // The reader loops while twenty replacements alternate the content. Because each write ends in a
  // rename, every read sees a whole old file or a whole new one, never a mix or a partial file.
  std::jthread reader([&] {
    while (!done) {
      std::string got = Read(p);
      if (got != a && got != b) ++torn;
    }
  });
  // i % 2 alternates between the two contents, so every write changes the file.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFileAtomicPrivate(p, i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

// ---------------------------------------------------------------------------------------
// JSON lines

TEST_F(StorageTest, ReadJSONLinesMissingFileIsEmpty) {
  auto [result, st] = ReadJSONLinesWithRecovery<Item>(Background(), Path("absent.jsonl"));
  EXPECT_TRUE(st);
  EXPECT_TRUE(result.values.empty());
  EXPECT_TRUE(result.warnings.empty());
}

TEST_F(StorageTest, ReadJSONLinesSkipsAndReportsDamagedLines) {
  const std::string p = Path("log.jsonl");
  // The trailing numbers are what the warnings must report, since blank lines count.
  Put(p,
      "{\"name\":\"a\",\"n\":1}\n"      // 1
      "\n"                              // 2 blank, still counted
      "{broken\n"                       // 3
      "{\"name\":\"b\",\"n\":2}\r\n"    // 4 CRLF
      "   \t \r\n"                      // 5 white space only
      "null\n"                          // 6 an empty record
      "[1,2]\n"                         // 7 not an object
      "{\"name\":\"c\",\"n\":\"x\"}\n"  // 8 wrong member type
      "  {\"name\":\"d\",\"n\":4}  \n"  // 9 surrounding blanks
      "{\"name\":\"e\",\"n\":5}");      // 10 last line without line end
  auto [result, st] = ReadJSONLinesWithRecovery<Item>(Background(), p);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(result.values,
              ElementsAre(Item{"a", 1}, Item{"b", 2}, Item{}, Item{"d", 4}, Item{"e", 5}));
  // The three warnings are the broken object, the array and the wrong member type.
  ASSERT_EQ(result.warnings.size(), 3u);
  EXPECT_EQ(
      result.warnings[0],
      (RecoveryWarning{p, 3, "invalid character 'b' looking for beginning of object key string"}));
  EXPECT_EQ(result.warnings[1].line, 7);
  EXPECT_EQ(result.warnings[2].line, 8);
  for (const auto& w : result.warnings) {
    EXPECT_EQ(w.path, p);
    EXPECT_FALSE(w.message.empty());
  }
}

TEST_F(StorageTest, ReadJSONLinesPartialLastLineIsAWarning) {
  const std::string p = Path("tape.jsonl");
  Put(p, "{\"name\":\"a\",\"n\":1}\n{\"name\":\"half");
  auto [result, st] = ReadJSONLinesWithRecovery<Item>(Background(), p);
  ASSERT_TRUE(st);
  EXPECT_THAT(result.values, ElementsAre(Item{"a", 1}));
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0].line, 2);
  // The unterminated last line still reaches the parser, so it becomes a warning rather than a
  // read error.
  EXPECT_EQ(result.warnings[0].message, "unexpected end of JSON input");
}

TEST_F(StorageTest, ReadJSONLinesLineLengthLimit) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  // A record line padded to `length` bytes without its line end.
  auto record = [](const std::string& name, size_t length) {
    std::string head = "{\"name\":\"" + name;
    std::string tail = "\",\"n\":1}";
    // The line is padded with 'x' to exactly length bytes, not counting its line feed.
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  const std::string small = "{\"name\":\"s\",\"n\":1}";

  struct Case {
    std::string label;
    std::string content;
    size_t values;
    bool too_long;
  };
  // A line of kLimit-1 bytes plus its line feed is exactly kLimit, so it passes. A line of kLimit
  // bytes fails with or without a line feed. Values read before the long line are kept, and later
  // ones are not.
  const std::vector<Case> cases = {
      {"longest line with line end", small + "\n" + record("a", kLimit - 1) + "\n" + small + "\n",
       3, false},
      {"longest last line without line end", small + "\n" + record("a", kLimit - 1), 2, false},
      {"one byte over", small + "\n" + small + "\n" + record("a", kLimit) + "\n" + small + "\n", 2,
       true},
      {"one byte over at the end", small + "\n" + record("a", kLimit), 1, true},
      {"far over", small + "\n" + record("a", kLimit + 300000) + "\n", 1, true},
  };
  for (const auto& c : cases) {
    const std::string p = Path("long.jsonl");
    Put(p, c.content);
    auto [result, st] = ReadJSONLinesWithRecovery<Item>(Background(), p);
    EXPECT_EQ(result.values.size(), c.values) << c.label;
    EXPECT_TRUE(result.warnings.empty()) << c.label;
    if (c.too_long) {
      ASSERT_FALSE(st) << c.label;
      EXPECT_TRUE(Is(st.error(), kLineTooLong)) << c.label;
    } else {
      EXPECT_TRUE(st) << c.label;
    }
  }
}

TEST_F(StorageTest, ReadJSONLinesErrors) {
  Put(Path("file"), "x");
  // Using a regular file as a folder fails already at open, with ENOTDIR.
  auto [r1, open_st] = ReadJSONLinesWithRecovery<Item>(Background(), Path("file/sub.jsonl"));
  ASSERT_FALSE(open_st);
  EXPECT_EQ(open_st.error().Message(), "open " + Path("file/sub.jsonl") + ": not a directory");

  // Opening a folder read-only succeeds; the failure comes at the first read.
  auto [r2, read_st] = ReadJSONLinesWithRecovery<Item>(Background(), dir_);
  ASSERT_FALSE(read_st);
  EXPECT_EQ(read_st.error().Message(), "read " + dir_ + ": is a directory");

  const std::string p = Path("log.jsonl");
  auto [ctx, cancel] = WithCancel(Background());
  // The context is already cancelled. An empty file yields no line, so the check never runs; with
  // one line, the check after reading it stops the scan before parsing.
  cancel();
  Put(p, "");
  EXPECT_TRUE(ReadJSONLinesWithRecovery<Item>(ctx, p).second) << "no line, no check";
  Put(p, "{\"name\":\"a\"}\n");
  auto [r3, cancel_st] = ReadJSONLinesWithRecovery<Item>(ctx, p);
  ASSERT_FALSE(cancel_st);
  EXPECT_TRUE(Is(cancel_st.error(), kCanceled));
  EXPECT_TRUE(r3.values.empty());
}

TEST(RecoveryJsonTest, Form) {
  RecoveryResult<Item> empty;
  // Empty values encode as null, and an empty warnings list is left out.
  EXPECT_EQ(*json::Encode(empty), R"({"values":null})");

  RecoveryResult<Item> full{{Item{"a<b", 1}},
                            {RecoveryWarning{"/t.jsonl", 3, "bad"}, RecoveryWarning{"/t", 0, "x"}}};
  const std::string text = *json::Encode(full);
  EXPECT_EQ(text, R"({"values":[{"name":"a\u003cb","n":1}],"warnings":[)"
                  R"({"path":"/t.jsonl","line":3,"message":"bad"},{"path":"/t","message":"x"}]})");
  auto back = json::Decode<RecoveryResult<Item>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->values, full.values);
  EXPECT_EQ(back->warnings, full.warnings);
}

}  // namespace
}  // namespace orvello::storage
