/*
 * Exercises JSONStore in a fresh temporary folder: ids are validated before any disk access, the
 * folders and files it creates get fixed permission bits, cases round-trip through create, update
 * and get with exact error messages, listings filter by task, artifact reads are bounded, and
 * RedactSecrets replaces two secret patterns. Each fixture test gets its own folder and store, so
 * ids can repeat across tests.
 */
#include "verify/store.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "verify/test_support.h"

namespace orvello::verify {
namespace {

using testsupport::Exists;
using testsupport::Mode;
using testsupport::ReadFile;

class StoreTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so temp_ exists before dir_ is taken from it, and
  // dir_ is set before store_ receives it; reordering the fields would read dir_ before it is set.
  StoreTest() : dir_(temp_.Path("verify")), store_(dir_) {}

  static CaseRecord Case(std::string id, std::string task) {
    return CaseRecord{.id = std::move(id),
                      .task_id = std::move(task),
                      .kind = "shell",
                      .status = "created",
                      .required = true,
                      .max_attempts = 3,
                      .attempts = {Attempt{.attempt = 1, .input = R"({"command":"ls"})"}}};
  }

  testing::TempDir temp_;
  std::string dir_;
  JSONStore store_;
};

TEST_F(StoreTest, BadIdsAreRefusedBeforeAnyDiskAccess) {
  // A folder named like the store stands in the way of any write: an operation that touched
  // the disk first would answer a file-system error instead.
  std::ofstream(dir_) << "not a folder";
  const ContextPtr ctx = Background();
  // Each id breaks one rule: it is empty, holds a slash, is a bare "..", holds a backslash, or
  // climbs out of the folder.
  for (std::string id : {"", "a/b", "..", "x\\y", "../../etc/passwd"}) {
    SCOPED_TRACE(id);
    std::string want = id.empty() ? "id is required" : "invalid id " + text::Quote(id);
    // Every operation must fail with exactly the validation message, not with a file-system error
    // caused by the blocking file.
    auto check = [&](const std::string& what, const std::optional<Error>& err) {
      ASSERT_TRUE(err) << what;
      EXPECT_EQ(err->Message(), want) << what;
    };
    auto got = store_.GetCase(ctx, id);
    check("get", got ? std::nullopt : std::optional(got.error()));
    auto art = store_.ReadArtifact(ctx, id, 0);
    check("read artifact", art ? std::nullopt : std::optional(art.error()));
    auto wrote = store_.WriteArtifact(ctx, id, "x");
    check("write artifact", wrote ? std::nullopt : std::optional(wrote.error()));
    Status updated = store_.UpdateCase(ctx, Case(id, "t"));
    check("update", updated ? std::nullopt : std::optional(updated.error()));
    if (!id.empty()) {
      Status created = store_.CreateCase(ctx, Case(id, "t"));
      check("create", created ? std::nullopt : std::optional(created.error()));
    }
  }
  EXPECT_EQ(store_.CreateCase(ctx, Case("", "t")).error().Message(), "case id is required");
}

TEST_F(StoreTest, CasesAreStoredPrivatelyAndReadBack) {
  const ContextPtr ctx = Background();
  CaseRecord c = Case("vc_000000000001", "turn-1");
  ASSERT_TRUE(store_.CreateCase(ctx, c));
  // Creating the first case makes the store folder and its cases folder owner-only, and makes the
  // case file readable and writable by the owner alone.
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(dir_ + "/cases"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/cases/vc_000000000001.json"), 0600u);
  EXPECT_EQ(ReadFile(dir_ + "/cases/vc_000000000001.json"), *EncodeCaseFile(c));
  // No temporary sibling may remain once the case file is in place.
  EXPECT_FALSE(Exists(dir_ + "/cases/vc_000000000001.json.tmp"));

  // A second create with the same id is refused; UpdateCase is what replaces a stored record.
  EXPECT_EQ(store_.CreateCase(ctx, c).error().Message(),
            "verify case vc_000000000001 already exists");
  c.status = "passed";
  ASSERT_TRUE(store_.UpdateCase(ctx, c));
  auto back = store_.GetCase(ctx, c.id);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);

  auto missing = store_.GetCase(ctx, "vc_nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "read verify case: open " + dir_ + "/cases/vc_nope.json: no such file or directory");
  // A truncated JSON object is a decode error rather than a read error, so it carries the other
  // prefix.
  std::ofstream(dir_ + "/cases/vc_bad.json") << "{";
  auto bad = store_.GetCase(ctx, "vc_bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "decode verify case: unexpected end of JSON input");

  // With an already cancelled context, both update and get report kCanceled even though the case
  // exists.
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_TRUE(Is(store_.UpdateCase(done, c).error(), kCanceled));
  EXPECT_TRUE(Is(store_.GetCase(done, c.id).error(), kCanceled));
}

TEST_F(StoreTest, RandomSourceFailureCollides) {
  const ContextPtr ctx = Background();
  // A create that reuses an existing id under another task fails, and the stored record keeps the
  // first task.
  ASSERT_TRUE(store_.CreateCase(ctx, Case("vc_unknown", "a")));
  EXPECT_EQ(store_.CreateCase(ctx, Case("vc_unknown", "b")).error().Message(),
            "verify case vc_unknown already exists");
  EXPECT_EQ(store_.GetCase(ctx, "vc_unknown")->task_id, "a");
}

TEST_F(StoreTest, ListCasesByTask) {
  const ContextPtr ctx = Background();
  auto none = store_.ListCasesByTask(ctx, "turn-1");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // Cases are created out of id order; the listing below comes back filtered by task and sorted by
  // id.
  for (auto [id, task] : {std::pair{"vc_c", "turn-1"}, {"vc_a", "turn-1"}, {"vc_b", "turn-2"}}) {
    ASSERT_TRUE(store_.CreateCase(ctx, Case(id, task)));
  }
  // A folder ending in ".json", a ".txt" file and an upper-case ".JSON" file hold no valid case,
  // yet the listing succeeds, so none of them is decoded.
  std::filesystem::create_directories(dir_ + "/cases/vc_dir.json");
  std::ofstream(dir_ + "/cases/notes.txt") << "{";
  std::ofstream(dir_ + "/cases/vc_upper.JSON") << "{";

  auto listed = store_.ListCasesByTask(ctx, "turn-1");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "vc_a");
  EXPECT_EQ((*listed)[1].id, "vc_c");
  EXPECT_TRUE(store_.ListCasesByTask(ctx, "Turn-1")->empty());

  // One undecodable case file fails every listing.
  std::ofstream(dir_ + "/cases/vc_broken.json") << R"({"id": 5})";
  // The broken file belongs to no task, yet the listing for another task fails, and with the bare
  // decode message, without the "list verify cases:" prefix.
  auto broken = store_.ListCasesByTask(ctx, "turn-2");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "json: cannot unmarshal number into field id of type string");
}

TEST_F(StoreTest, Artifacts) {
  const ContextPtr ctx = Background();
  const std::string text25 = "abcdefghijklmnopqrstuvwxy";
  auto id = store_.WriteArtifact(ctx, "va_1_stdout", text25);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "va_1_stdout");
  EXPECT_EQ(Mode(dir_ + "/artifacts"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/artifacts/va_1_stdout.txt"), 0600u);
  // An artifact is written once: a second write to the same id fails and leaves the first bytes in
  // place.
  EXPECT_FALSE(store_.WriteArtifact(ctx, "va_1_stdout", "again"));
  EXPECT_EQ(ReadFile(dir_ + "/artifacts/va_1_stdout.txt"), text25);

  // Limits around the 25-byte text: 10 keeps ten bytes and adds the marker, 25 and 26 drop nothing
  // and add no marker, and 0 or -1 use the 4096 default, which also covers it.
  struct Case {
    int64_t max;
    std::string want;
  } cases[] = {
      {10, "abcdefghij\n[artifact truncated]"},
      {25, text25},
      {26, text25},
      {0, text25},
      {-1, text25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    auto got = store_.ReadArtifact(ctx, "va_1_stdout", c.max);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // 5000 bytes exceed the 4096 default, so a read with 0 returns 4096 bytes followed by the
  // marker.
  ASSERT_TRUE(store_.WriteArtifact(ctx, "big", std::string(5000, 'x')));
  EXPECT_EQ(*store_.ReadArtifact(ctx, "big", 0), std::string(4096, 'x') + "\n[artifact truncated]");

  auto missing = store_.ReadArtifact(ctx, "va_none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + dir_ + "/artifacts/va_none.txt: no such file or directory");
}

// Each row pins one edge: "sk-" keys need 20 or more key characters, with "_" and "-" counting;
// api_key values need 16 or more after "=", spaced or quoted, with "+", "/" and "=" counting; a
// colon, an upper-case name or 15 characters are left alone; bytes that are not UTF-8 pass
// through.
TEST(RedactSecretsTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"key sk-abcdefghijklmnopqrstu end", "key sk-REDACTED end"},
      {"sk-abcdefghij_klmnopqrst-XYZ0123", "sk-REDACTED"},
      {"sk-short123", "sk-short123"},
      {"api_key=abcdefghijklmnop", "api_key=REDACTED"},
      {"api_key = \"abcdefghijklmnop\"", "api_key = \"REDACTED\""},
      {"api_key=\"a+b/c=d_e-f0123456\" next", "api_key=\"REDACTED\" next"},
      {"api_key=abcdefghijklmno", "api_key=abcdefghijklmno"},
      {"api_key: abcdefghijklmnopqrstuvwxyz", "api_key: abcdefghijklmnopqrstuvwxyz"},
      {"API_KEY=abcdefghijklmnop", "API_KEY=abcdefghijklmnop"},
      {"a sk-abcdefghijklmnopqrstuvwxyz and api_key=sk-abcdefghijklmnopqrstuvwxyz",
       "a sk-REDACTED and api_key=sk-REDACTED"},
      {std::string("\xff api_key=abcdefghijklmnop \xfe", 28),
       std::string("\xff api_key=REDACTED \xfe", 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactSecrets(c.in), c.out);
  }
}

}  // namespace
}  // namespace orvello::verify
