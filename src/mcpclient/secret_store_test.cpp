/*
 * Exercises SecretStore on real files in a temporary folder. It checks the exact bytes and modes
 * written, how stored entries read back, that other entries survive a save, and that an unparsable
 * file is left alone. It also checks that concurrent saves in one process keep every entry, how
 * NewSecretStore resolves paths, and that expiry texts round-trip. The helpers read, write and
 * stat files directly, bypassing the store.
 */
#include "mcpclient/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace orvello::mcpclient {
namespace {

// Binary mode keeps the bytes exact, so the trailing line feed is part of every comparison.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Missing parent folders are created with default modes, so files set up here do not carry the
// store's private modes.
void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The stored token; a read error fails the test.
std::optional<Token> Got(const Result<std::optional<Token>>& r) {
  // A failed read is reported but yields no token, so the test keeps going.
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::nullopt;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(SecretStore, LayoutAndModes) {
  testing::TempDir dir;
  SecretStore store(dir.Path("config/orvello/mcp-secrets.json"));
  // Reading with no file must give no token and must not create the file.
  EXPECT_EQ(Got(store.Token("docs")), std::optional<Token>());  // no file: nothing, no error
  EXPECT_FALSE(std::filesystem::exists(store.Path()));

  Token token{.access_token = "acc<1>",
              .token_type = "bearer",
              .expiry = Date(2026, 3, 1, 12, 30, 5, 250000000),
              .expiry_utc_offset = 3600};
  // zeta is saved first yet written last, showing that ids are ordered by name, not by insertion.
  ASSERT_TRUE(store.SaveToken("zeta", Token{.access_token = "z"}));
  ASSERT_TRUE(store.SaveToken("docs", token));
  // The 12:30:05.25 UTC expiry appears as 13:30:05.25+01:00 in its own offset. The empty refresh
  // token is left out, and '<' and '>' appear escaped.
  EXPECT_EQ(ReadText(store.Path()), R"({
  "servers": {
    "docs": {
      "access_token": "acc\u003c1\u003e",
      "token_type": "bearer",
      "expiry": "2026-03-01T13:30:05.25+01:00"
    },
    "zeta": {
      "access_token": "z"
    }
  }
}
)");
  EXPECT_EQ(Mode(store.Path()), 0600u);
  // Every folder the store created is owner-only, not just the one holding the file.
  EXPECT_EQ(Mode(dir.Path("config/orvello")), 0700u);
  EXPECT_EQ(Mode(dir.Path("config")), 0700u);

  std::optional<Token> back = Got(store.Token("docs"));
  EXPECT_EQ(back, token);
  EXPECT_TRUE(store.SaveToken("docs", std::nullopt));  // nothing to do
  EXPECT_EQ(Got(store.Token("docs")), back);

  // Deleting one id leaves the other entry readable.
  ASSERT_TRUE(store.Delete("docs"));
  EXPECT_EQ(Got(store.Token("docs")), std::optional<Token>());
  EXPECT_EQ(Got(store.Token("zeta"))->access_token, "z");
}

TEST(SecretStore, ReadingEntries) {
  testing::TempDir dir;
  SecretStore store(dir.Path("s.json"));
  // Written directly, so entries the store would not write, such as an empty access token or a bad
  // expiry, can be read.
  WriteText(store.Path(), R"({"servers":{
    "empty": {"access_token": "", "refresh_token": "r"},
    "odd-expiry": {"access_token": "a", "expiry": "next tuesday"},
    "utc": {"access_token": "b", "token_type": "Bearer", "refresh_token": "r", "expiry": "2020-01-01T00:00:00Z"},
    "west": {"access_token": "c", "expiry": "2020-01-01T00:00:00.5-05:30"}
  }})");
  EXPECT_EQ(Got(store.Token("empty")), std::optional<Token>());
  EXPECT_EQ(Got(store.Token("missing")), std::optional<Token>());
  // A bad expiry drops only the expiry; the token itself still reads.
  EXPECT_EQ(Got(store.Token("odd-expiry"))->expiry, Time());
  EXPECT_EQ(*Got(store.Token("utc")), (Token{.access_token = "b",
                                             .token_type = "Bearer",
                                             .refresh_token = "r",
                                             .expiry = Date(2020, 1, 1)}));
  Token west = *Got(store.Token("west"));
  // 00:00:00.5 at -05:30 is 05:30:00.5 UTC, with an offset of -19800 seconds.
  EXPECT_EQ(west.expiry, Date(2020, 1, 1, 5, 30, 0, 500000000));
  EXPECT_EQ(west.expiry_utc_offset, -(5 * 3600 + 30 * 60));
}

TEST(SecretStore, OtherEntriesAreWrittenBackAsRead) {
  testing::TempDir dir;
  SecretStore store(dir.Path("s.json"));
  WriteText(
      store.Path(),
      R"({"servers":{"old":{"expiry":"2020-01-01T00:00:00.100+09:00","access_token":"o","extra":1}}})");
  ASSERT_TRUE(store.SaveToken("new", Token{.access_token = "n"}));
  // The old entry loses its unknown "extra" key and has its keys reordered. Its expiry keeps
  // ".100" because it is copied as text, not re-formatted.
  EXPECT_EQ(ReadText(store.Path()), R"({
  "servers": {
    "new": {
      "access_token": "n"
    },
    "old": {
      "access_token": "o",
      "expiry": "2020-01-01T00:00:00.100+09:00"
    }
  }
}
)");
}

// Each case fails to parse for a different reason. Reading, saving and deleting must all fail, and
// the bytes must stay unchanged.
TEST(SecretStore, AnUnparsableFileIsNeverOverwritten) {
  struct Case {
    std::string label;
    std::string content;
  } cases[] = {
      {"not JSON", "{\"servers\": "},
      {"not an object", "[]"},
      {"servers not an object", R"({"servers": []})"},
      {"entry of the wrong type", R"({"servers": {"a": {"access_token": 5}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    SecretStore store(dir.Path("s.json"));
    WriteText(store.Path(), c.content);
    auto read = store.Token("a");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Message().starts_with("parse mcp secrets: "))
        << read.error().Message();
    Status saved = store.SaveToken("a", Token{.access_token = "t"});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Message().starts_with("parse mcp secrets: "));
    EXPECT_FALSE(store.Delete("a"));
    EXPECT_EQ(ReadText(store.Path()), c.content);
  }
}

TEST(SecretStore, ConcurrentSavesKeepEveryEntry) {
  testing::TempDir dir;
  std::string path = dir.Path("s.json");
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        // The eight stores share the mutex keyed by the path text. The jthreads join when the
        // block ends, before the check.
        SecretStore own(path);  // a store per server, one file
        EXPECT_TRUE(own.SaveToken("srv" + std::to_string(i), Token{.access_token = "t"}));
      });
    }
  }
  SecretStore store(path);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(Got(store.Token("srv" + std::to_string(i)))) << i;
}

TEST(SecretStore, Paths) {
  struct Case {
    std::string label;
    std::string path;
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {"default under XDG_CONFIG_HOME",
       "",
       {{"XDG_CONFIG_HOME", "/xdg"}},
       "/xdg/orvello/mcp-secrets.json"},
      {"empty XDG_CONFIG_HOME",
       "",
       {{"XDG_CONFIG_HOME", ""}},
       "/home/u/.config/orvello/mcp-secrets.json"},
      {"no XDG_CONFIG_HOME", "", {}, "/home/u/.config/orvello/mcp-secrets.json"},
      {"home", "~/s.json", {}, "/home/u/s.json"},
      {"relative", "a/../s.json", {}, "/work/s.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // As the expected paths show, the environment's home folder is "/home/u" and its working
    // folder is "/work"; "a/../s.json" is also normalized.
    auto store = NewSecretStore(c.path, config::FixedEnvironment("/home/u", "/work", c.vars));
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ((*store)->Path(), c.want);
  }
  // With an empty home folder and no XDG_CONFIG_HOME, NewSecretStore must fail.
  EXPECT_FALSE(NewSecretStore("", config::FixedEnvironment("", "/work")));  // no home folder
}

// One nanosecond shows all nine fraction digits, and -09:30 moves the wall clock back into the
// previous day.
TEST(SecretStore, ExpiryTexts) {
  struct Case {
    Time t;
    int offset;
    std::string text;
  } cases[] = {
      {Date(2026, 1, 2, 3, 4, 5), 0, "2026-01-02T03:04:05Z"},
      {Date(2026, 1, 2, 3, 4, 5, 120000000), 2 * 3600, "2026-01-02T05:04:05.12+02:00"},
      {Date(2026, 1, 2, 3, 4, 5, 1), -(9 * 3600 + 30 * 60), "2026-01-01T17:34:05.000000001-09:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::FormatExpiry(c.t, c.offset), c.text);
    auto back = internal::ParseExpiry(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, c.t);
    EXPECT_EQ(back->second, c.offset);
  }
}

}  // namespace
}  // namespace orvello::mcpclient
