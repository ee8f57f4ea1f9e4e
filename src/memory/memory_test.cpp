/*
 * Tests the memory store against a fresh temporary directory per fixture test, with the umask
 * fixed at 022 so modes are predictable. The fixture's root is given with "./" and a trailing
 * slash to check that the store cleans it. The cases cover the offload threshold, saving and
 * reading back, character-based projections, segment sanitising, early failures, ids that escape
 * the root, non-UTF-8 content, concurrent saves of one content and the archived pointer text.
 */
#include "memory/memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/text.h"

namespace orvello::memory {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // umask is process-wide; the old value is kept for TearDown to restore.
    old_umask_ = ::umask(022);
    std::string tmpl = (fs::temp_directory_path() / "memory-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // The root is cleaned, so the first save test expects it as "/tapes/memory".
    store_ = Store(tmp_ + "/tapes/./memory/");
  }
  void TearDown() override {
    fs::remove_all(tmp_);
    ::umask(old_umask_);
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  mode_t old_umask_ = 0;
  std::string tmp_;
  Store store_;
  ContextPtr ctx_ = Background();
};

TEST(ShouldOffloadTest, StrictlyAboveTheByteLimit) {
  EXPECT_FALSE(ShouldOffload(std::string(24576, 'a')));
  EXPECT_TRUE(ShouldOffload(std::string(24577, 'a')));
  // 8,193 CJK characters: over the byte limit though far under the character limit.
  EXPECT_TRUE(ShouldOffload(Repeat("中", 8193)));
  EXPECT_FALSE(ShouldOffload(Repeat("中", 8192)));
}

TEST_F(MemoryStoreTest, SaveStoresContentAndReadGivesItBack) {
  EXPECT_EQ(store_.Root(), tmp_ + "/tapes/memory");
  // Two line feeds, so original_lines is 3.
  const std::string content = "line one\nline two\n\xe4\xb8\xad";
  auto saved = store_.Save(ctx_, content, {"sess-1", "turn 7/a", "tool_bash"});
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::string digest = Sha256Hex(content);
  // "turn 7/a" sanitises to "turn_7_a"; the name carries the first 12 hex digits of the digest.
  const std::string rel = "sess-1/turn_7_a-tool_bash-" + digest.substr(0, 12) + ".txt";
  EXPECT_EQ(saved->ref, (types::MemoryRef{.id = rel,
                                          .path = rel,
                                          .source = "tool_bash",
                                          .projection = "head_tail",
                                          .sha256 = digest,
                                          .bytes = static_cast<int64_t>(content.size()),
                                          .original_lines = 3}));
  // Content this short is under the character limit, so the projection is the content itself.
  EXPECT_EQ(saved->content, content);

  const std::string file = store_.Root() + "/" + rel;
  EXPECT_EQ(ReadFile(file), content);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((store_.Root() + "/sess-1").c_str(), &st), 0);
  // The session folder is 0700 and the file 0600 under umask 022.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Saving again replaces the same file; no temporary files stay behind.
  ASSERT_TRUE(store_.Save(ctx_, content, {"sess-1", "turn 7/a", "tool_bash"}));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(store_.Root() + "/sess-1")) {
    ++files;
    // Temporary names start with ".", so a leftover would fail this check as well as the count.
    EXPECT_EQ(e.path().filename().string()[0], 't');
  }
  EXPECT_EQ(files, 1u);

  // Padded and "./"-prefixed ids reach the same file; the read reference carries no source or
  // projection.
  for (const std::string& id : {rel, "  " + rel + "\n", "./" + rel}) {
    auto read = store_.Read(ctx_, id);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->content, content);
    EXPECT_EQ(read->ref, (types::MemoryRef{.id = rel,
                                           .path = rel,
                                           .sha256 = digest,
                                           .bytes = static_cast<int64_t>(content.size()),
                                           .original_lines = 3}));
  }
}

TEST_F(MemoryStoreTest, ProjectionOfCjkTextAtTheCharacterLimit) {
  const std::string head = Repeat("中", 6000);
  const std::string tail = Repeat("文", 6000);

  // 12,000 characters (36,000 bytes): offloaded by size, but kept whole.
  auto whole = store_.Save(ctx_, head + tail, {"s", "t", "user_input"});
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->content, head + tail);
  EXPECT_TRUE(fs::exists(store_.Root() + "/" + whole->ref.id));

  // 12,001 characters: 6,000 from each end, one character left out.
  const std::string content = head + "字" + tail;
  auto cut = store_.Save(ctx_, content, {"s", "t", "user_input"});
  ASSERT_TRUE(cut) << cut.error().Message();
  // 36,003 bytes on one line; 12,001 characters minus 6,000 from each end leaves 1 omitted.
  EXPECT_EQ(cut->content,
            head +
                "\n\n[Memory offload: user_input, 36003 bytes, 1 lines. Middle omitted: 1 chars. " +
                "Use read_memory with memory_id=\"" + cut->ref.id +
                "\" to inspect the full content.]\n\n" + tail);
  // Read returns the full stored content, not the projection.
  auto read = store_.Read(ctx_, cut->ref.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content, content);
}

TEST(HeadTailTest, CountsCharactersNotBytes) {
  // The marker takes bytes, lines and id from ref, not from the content, so these values need not
  // match the cases; the id's quotes come out backslash-escaped.
  types::MemoryRef ref{.id = "s/a \"b\".txt", .source = "tool_x", .bytes = 1, .original_lines = 2};
  struct Case {
    std::string name;
    std::string content;
    std::string want_head;
    std::string want_tail;
    size_t omitted;
  };
  const std::string ascii_head(6000, 'h');
  const std::string cjk_tail = Repeat("尾", 6000);
  // The malformed case has 5,999 + 1 + 3 + 1 + 5,999 = 12,003 characters. The head keeps 6,000
  // characters and ends with the first bad byte, the tail keeps 6,000 and starts with the second,
  // and the 3 of "mid" are omitted. Both bad bytes come out as U+FFFD.
  const std::vector<Case> cases = {
      {"mixed widths: 4-byte emoji in the middle", ascii_head + Repeat("😀", 5) + cjk_tail,
       ascii_head, cjk_tail, 5},
      // A malformed byte is one character and comes out as U+FFFD.
      {"malformed bytes at both cut points",
       std::string(5999, 'h') + "\xff" + "mid" + "\xfe" + Repeat("尾", 5999),
       std::string(5999, 'h') + "\uFFFD", std::string("\uFFFD").append(Repeat("尾", 5999)), 3},
      {"a character split by the cut never appears", Repeat("頭", 6001) + Repeat("尾", 6001),
       Repeat("頭", 6000), Repeat("尾", 6000), 2},
  };
  for (const Case& c : cases) {
    std::string got = internal::HeadTail(c.content, ref);
    std::string marker = "\n\n[Memory offload: tool_x, 1 bytes, 2 lines. Middle omitted: " +
                         std::to_string(c.omitted) +
                         " chars. Use read_memory with memory_id=\"s/a \\\"b\\\".txt\" to " +
                         "inspect the full content.]\n\n";
    EXPECT_EQ(got, c.want_head + marker + c.want_tail) << c.name;
    // Both halves pass through AppendValid, so every shortened result must be valid UTF-8.
    EXPECT_TRUE(text::ValidUTF8(got)) << c.name;
  }
  // At the limit, even malformed content comes back as it is.
  std::string at_limit = std::string(11999, 'a') + "\xff";
  // 11,999 "a" plus one bad byte makes exactly 12,000 characters, so the content comes back
  // untouched.
  EXPECT_EQ(internal::HeadTail(at_limit, ref), at_limit);
}

TEST_F(MemoryStoreTest, SegmentsAreSanitized) {
  struct Case {
    std::string in;
    std::string want;  // regex
  };
  // "中文-id" loses its multibyte run and dash to trimming; "!!!" and "..." trim to nothing and get
  // a time-based name; blank input gives "".
  const std::vector<Case> cases = {
      {"turn 7/a", "turn_7_a"},
      {"..x..", "x"},
      {"  a\t b  ", "a_b"},
      {"中文-id", "id"},
      {"a中/_b", "a__b"},
      {"!!!", "memory_[0-9]+"},
      {"...", "memory_[0-9]+"},
      {"   ", ""},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string("-").append(85, 'y').append("!"), std::string(80, 'y')},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(internal::SanitizeSegment(c.in), MatchesRegex(c.want)) << c.in;
  }

  auto saved = store_.Save(ctx_, "x", {"???", "", "  "});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_THAT(saved->ref.id, MatchesRegex("memory_[0-9]+/turn-content-[0-9a-f]{12}\\.txt"));
  EXPECT_EQ(saved->ref.source, "  ");
}

TEST_F(MemoryStoreTest, SaveFailures) {
  // A default store and one given only whitespace both stay unconfigured, for Save and Read alike.
  for (const Store& unconfigured : {Store(), Store(" \t")}) {
    auto r = unconfigured.Save(ctx_, "x", {"s", "t", "u"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "memory store is not configured");
    auto read = unconfigured.Read(ctx_, "s/x.txt");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), "memory store is not configured");
  }
  auto r = store_.Save(ctx_, "x", {" ", "t", "u"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "memory save: session id is required");

  auto [cancel_ctx, cancel] = WithCancel(ctx_);
  cancel();
  r = store_.Save(cancel_ctx, "x", {"s", "t", "u"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled));
  // Cancellation is seen before any folder is created, so the root does not exist afterwards.
  EXPECT_FALSE(fs::exists(store_.Root()));

  // The root lies under a plain file: the folder error comes back unchanged.
  std::ofstream(tmp_ + "/file") << "x";
  // No folder can be made below a plain file, and the mkdir error is returned as it is.
  r = Store(tmp_ + "/file/memory").Save(ctx_, "x", {"s", "t", "u"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("mkdir " + tmp_ + "/file"));
}

TEST_F(MemoryStoreTest, ReadRefusesIdsOutsideTheRoot) {
  ASSERT_TRUE(fs::create_directories(store_.Root() + "/s"));
  // A file just outside the root, reachable only through "..", must not be readable.
  std::ofstream(tmp_ + "/tapes/secret.txt") << "secret";
  // The NUL id is built with an explicit length of 5, since a literal would end at the NUL.
  for (const std::string& id :
       {std::string("../x"), std::string("."), std::string(".."), std::string("/etc/passwd"),
        std::string("  "), std::string("s/../../secret.txt"), std::string("../memory/s"),
        std::string("s/a\0b", 5)}) {
    auto r = store_.Read(ctx_, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Message(), "invalid memory id " + text::Quote(id));
  }
  // A well-formed id for a missing file fails at open with the system's message.
  auto missing = store_.Read(ctx_, "s/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + store_.Root() + "/s/none.txt: no such file or directory");
}

TEST_F(MemoryStoreTest, ContentThatIsNotUtf8ReadsBackWithReplacements) {
  // 10 bytes, two of them not valid UTF-8.
  const std::string raw = "ok \xff\xfe end\n";
  auto saved = store_.Save(ctx_, raw, {"s", "t", "tool_cat"});
  ASSERT_TRUE(saved);
  EXPECT_EQ(ReadFile(store_.Root() + "/" + saved->ref.id), raw);  // stored byte for byte
  auto read = store_.Read(ctx_, saved->ref.id);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->content, "ok \uFFFD\uFFFD end\n");
  // The saved reference describes the stored bytes, the read one the content handed back.
  EXPECT_EQ(saved->ref.bytes, 10);
  EXPECT_EQ(saved->ref.sha256, Sha256Hex(raw));
  // Each replaced byte grows from 1 to 3 bytes: 10 − 2 + 6 = 14.
  EXPECT_EQ(read->ref.bytes, 14);
  EXPECT_EQ(read->ref.sha256, Sha256Hex(read->content));
  EXPECT_EQ(read->ref.original_lines, 2);
}

TEST_F(MemoryStoreTest, ConcurrentSavesOfOneContent) {
  // 40,000 characters, so each save writes a large file and the saves overlap.
  const std::string content = Repeat("并发", 20000);
  std::vector<std::jthread> threads;
  std::vector<Result<Projection>> results(8, Fail("not run"));
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = store_.Save(ctx_, content, {"s", "t", "u"}); });
  }
  // Clearing the vector destroys each jthread, which joins it before the results are read.
  threads.clear();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ref, results[0]->ref);
  }
  EXPECT_EQ(ReadFile(store_.Root() + "/" + results[0]->ref.id), content);
  // All eight renames land on one name and no temporary file stays, so exactly one entry remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(store_.Root() + "/s"), fs::directory_iterator{}),
            1);
}

TEST(PointerTest, TextAndLineCounts) {
  // A source of only spaces prints as "content".
  EXPECT_EQ(Pointer({.id = "s/x.txt", .source = "  ", .bytes = 30000, .original_lines = 3}),
            "[Memory archived: content, 30000 bytes, 3 lines. Use read_memory with "
            "memory_id=\"s/x.txt\" to inspect the full content.]");
  EXPECT_EQ(Pointer({.id = "s/y.txt", .source = " tool_grep\n", .bytes = 1, .original_lines = 1}),
            "[Memory archived: tool_grep, 1 bytes, 1 lines. Use read_memory with "
            "memory_id=\"s/y.txt\" to inspect the full content.]");
  EXPECT_EQ(internal::OriginalLines("abc"), 1);
  EXPECT_EQ(internal::OriginalLines(""), 0);
  EXPECT_EQ(internal::OriginalLines("a\nb\n"), 3);
}

}  // namespace
}  // namespace orvello::memory
