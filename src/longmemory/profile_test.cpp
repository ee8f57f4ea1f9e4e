/*
 * Checks the profile helpers against exact strings: the default content, a table of parse cases, a
 * table of render cases around the user's own text, a render-then-parse round trip and line
 * folding. Each table case runs under SCOPED_TRACE, so a failing expectation names its case.
 */
#include "longmemory/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvello::longmemory {
namespace {

// std::string copies of the markers, so the cases can join them with +.
const std::string kStart(kProfileStartMarker);
const std::string kEnd(kProfileEndMarker);

// An active entry. A zero `updated` makes RenderProfile date its line with `now`.
Entry Active(std::string id, std::string text, Time updated = {}) {
  Entry e;
  e.id = std::move(id);
  e.text = std::move(text);
  e.status = "active";
  e.updated_at = updated;
  return e;
}

TEST(ProfileTest, DefaultContent) {
  EXPECT_EQ(DefaultProfileContent("user"), "# USER\n\n" + kStart + "\n" + kEnd + "\n");
  EXPECT_EQ(DefaultProfileContent("soul"), "# SOUL\n\n" + kStart + "\n" + kEnd + "\n");
  // Any kind other than "soul" gets the USER heading.
  EXPECT_EQ(DefaultProfileContent("other"), DefaultProfileContent("user"));
}

TEST(ProfileTest, ParsesOnlyEntryLinesInsideBlocks) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // id, text
  };
  // In "two blocks" the second block has no end marker and stays open to the end of the text. In
  // "end before start" the stray end marker closes nothing, and only the line after the start
  // marker counts.
  const std::vector<Case> cases = {
      {"dated line",
       kStart + "\n- [user_1] likes tea (updated: 2020-01-01)\n" + kEnd + "\n",
       {{"user_1", "likes tea"}}},
      {"parentheses kept", kStart + "\n- [user_1] a (b)\n" + kEnd, {{"user_1", "a (b)"}}},
      {"last updated mark cut",
       kStart + "\n- [user_1] x (updated: y) z (updated: 2020-01-01)\n" + kEnd,
       {{"user_1", "x (updated: y) z"}}},
      {"no text", kStart + "\n- [user_1]\n- [user_2]   \n" + kEnd, {}},
      {"no closing bracket", kStart + "\n- [user_1 likes tea\n" + kEnd, {}},
      {"outside the block",
       "- [user_0] before\n" + kStart + "\n- [user_1] in\n" + kEnd + "\n- [user_2] after\n",
       {{"user_1", "in"}}},
      {"notes and other lines",
       kStart + "\nmy own note\n* [user_1] star\n  - [user_2] b  \n" + kEnd,
       {{"user_2", "b"}}},
      {"CRLF",
       "# USER\r\n\r\n" + kStart + "\r\n- [user_1] tea (updated: 2020-01-01)\r\n" + kEnd + "\r\n",
       {{"user_1", "tea"}}},
      {"two blocks",
       kStart + "\n- [user_1] a\n" + kEnd + "\nx\n" + kStart + "\n- [user_2] b\n",
       {{"user_1", "a"}, {"user_2", "b"}}},
      {"end before start",
       kEnd + "\n- [user_1] a\n" + kStart + "\n- [user_2] b\n",
       {{"user_2", "b"}}},
  };
  const Time read_at = Date(2024, 5, 1, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> got = ParseProfileEntries("user", "default", c.text, read_at);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.want[i].first);
      EXPECT_EQ(got[i].text, c.want[i].second);
    }
  }
  // The fields every parsed entry gets, whatever its line says. date and event_at are never set by
  // parsing.
  std::vector<Entry> one =
      ParseProfileEntries("soul", "work", kStart + "\n- [soul_1] short answers\n" + kEnd, read_at);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].kind, "soul");
  EXPECT_EQ(one[0].namespace_, "work");
  EXPECT_EQ(one[0].importance, 7);
  EXPECT_EQ(one[0].confidence, 0.9);
  EXPECT_EQ(one[0].source, "user");
  EXPECT_EQ(one[0].status, "active");
  EXPECT_EQ(one[0].created_at, read_at);
  EXPECT_EQ(one[0].updated_at, read_at);
  EXPECT_TRUE(one[0].date.empty());
  EXPECT_TRUE(one[0].event_at.IsZero());
}

TEST(ProfileTest, RenderKeepsTheUsersTextAroundTheBlock) {
  const Time now = Date(2024, 5, 1, 8);
  // user_1 has no update time and a padded text, so its line is trimmed and dated with now
  // (2024-05-01). user_2 keeps its own date, 2020-01-02.
  const std::vector<Entry> entries = {Active("user_1", "  likes tea "),
                                      Active("user_2", "old", Date(2020, 1, 2))};
  const std::string block = kStart + "\n- [user_1] likes tea (updated: 2024-05-01)\n" +
                            "- [user_2] old (updated: 2020-01-02)\n" + kEnd;
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // In "reversed markers" and "only a start marker" no ordered pair exists, so a fresh pair is
  // appended and the stray markers stay as user text. In "repeated markers" only the first pair is
  // replaced.
  const std::vector<Case> cases = {
      {"blank file", " \n", "# USER\n\n" + block + "\n"},
      {"markerless", "My notes\n\n\n\n", "My notes\n\n" + block + "\n"},
      {"no final newline", "# USER\n\n" + kStart + "\n" + kEnd, "# USER\n\n" + block + "\n"},
      {"reversed markers", kEnd + "\nx\n" + kStart + "\n",
       kEnd + "\nx\n" + kStart + "\n\n" + block + "\n"},
      {"only a start marker", "# USER\n" + kStart + "\n",
       "# USER\n" + kStart + "\n\n" + block + "\n"},
      {"a note inside the block goes, text after it stays",
       "# USER\n\n" + kStart + "\nmy note\n- [user_9] gone\n" + kEnd + "\n\nafter\n\n\n",
       "# USER\n\n" + block + "\n\nafter\n"},
      {"repeated markers: the first pair is the block",
       "# U\n" + kStart + "\n" + kEnd + "\n" + kStart + "\n- [user_3] x\n" + kEnd + "\n",
       "# U\n\n" + block + "\n" + kStart + "\n- [user_3] x\n" + kEnd + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderProfile(c.text, "user", entries, now), c.want);
  }

  Entry deleted = Active("user_3", "forgotten");
  deleted.status = "deleted";
  // A deleted entry is skipped, so an empty soul text renders to exactly the default content.
  EXPECT_EQ(RenderProfile("", "soul", {deleted}, now), DefaultProfileContent("soul"));
  EXPECT_EQ(RenderProfile("My notes\n\n\n\n", "user", {}, now),
            "My notes\n\n" + kStart + "\n" + kEnd + "\n");
}

TEST(ProfileTest, RenderedEntriesReadBack) {
  const Time now = Date(2024, 5, 1, 8);
  // The rendered line "a (b) (updated: 2024-05-01)" loses only its date when read back, so a text
  // with parentheses survives the round trip.
  const std::string text =
      RenderProfile("# USER\n", "user", {Active("user_1", "a (b)"), Active("user_2", "c")}, now);
  std::vector<Entry> back = ParseProfileEntries("user", "default", text, now);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].text, "a (b)");
  EXPECT_EQ(back[1].text, "c");
}

TEST(ProfileTest, FoldLineBreaks) {
  EXPECT_EQ(FoldLineBreaks("a\r\nb\rc\nd"), "a b c d");
  // Each LF folds on its own, so two in a row give two spaces.
  EXPECT_EQ(FoldLineBreaks("a\n\nb"), "a  b");
  EXPECT_EQ(FoldLineBreaks("plain"), "plain");
}

}  // namespace
}  // namespace orvello::longmemory
