/*
 * Checks loadSessionView and sessionSummaryView by encoding their views to JSON. Tape fixtures
 * copied into a temporary JSONL store must match the golden JSON files beside them. Ids that
 * cannot be loaded, and a null store, must give an empty message list. A summary's time must come
 * out as whole seconds in UTC.
 */
#include "desktop/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "tape/jsonl/store.h"
#include "testing/temp_dir.h"

namespace orvello::desktop {
namespace {

// Fixtures come in pairs here: <name>.jsonl is the tape fed in, and <name>.json is the view
// expected from it.
const std::string kDir = std::string(ORVELLO_SOURCE_DIR) + "/testdata/history/";

// Returns the whole file as a string; a file that cannot be opened gives an empty string, which
// then fails to parse as JSON.
std::string ReadFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// Each tape fixture, stored as the session's tape, gives exactly the view next to it (which
// the page's own tests hydrate too). Keys are compared in order.
TEST(HistoryTest, TapeFixturesGiveTheirViews) {
  struct Case {
    const char* name;
    const char* session_id;
  };
  const Case cases[] = {{"tool_turn", "s1"}, {"result_before_call", "s2"}, {"attachments", "s3"}};
  testing::TempDir dir{"orvello-history"};
  // The store is made before its folder exists; the folder is created right after, before any tape
  // is copied in.
  auto store = tape::jsonl::NewStore(dir.Path("tapes"));
  std::filesystem::create_directories(dir.Path("tapes"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each fixture is copied under its case's session id, so the store finds it as that session's
    // tape.
    std::filesystem::copy_file(kDir + c.name + ".jsonl",
                               dir.Path("tapes/" + std::string(c.session_id) + ".jsonl"));
    Result<std::string> text = json::Encode(loadSessionView(Background(), store.get(), c.session_id));
    ASSERT_TRUE(text.has_value());
    // ordered_json keeps key order, so the comparison also checks the order in which the encoder
    // writes keys.
    auto got = nlohmann::ordered_json::parse(*text);
    const std::string golden = kDir + c.name + ".json";
    // With ORVELLO_UPDATE_GOLDEN set, the golden file is rewritten from the current output before
    // it is read back, so the comparison then always passes.
    if (std::getenv("ORVELLO_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << got.dump(2) << "\n";
    auto want = nlohmann::ordered_json::parse(ReadFile(golden));
    EXPECT_EQ(got, want) << got.dump(2);
    // The warnings never carry the tape's path.
    EXPECT_EQ(text->find(dir.Path("tapes")), std::string::npos);
  }
}

TEST(HistoryTest, WhatCannotBeLoadedIsAnEmptyList) {
  testing::TempDir dir{"orvello-history"};
  auto store = tape::jsonl::NewStore(dir.Path("tapes"));
  // The empty id, an id with no tape, and ids holding ".." or a slash must all give the same empty
  // list as a missing tape.
  for (const char* id : {"", "missing", "../escape", "a/b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(json::Encode(loadSessionView(Background(), store.get(), id)).value(),
              R"({"messages":[]})");
  }
  EXPECT_EQ(json::Encode(loadSessionView(Background(), nullptr, "s1")).value(),
            R"({"messages":[]})");
}

TEST(HistoryTest, SummaryTimesAreWholeSecondsInUTC) {
  // 12:35:21.987 at +01:00 is 11:35:21.987 UTC; the fraction is dropped, which gives 11:35:21Z.
  session::Summary s{.id = "abc",
                     .title = "New chat",
                     .workspace = "/w",
                     .last_activity = ParseRFC3339("2026-12-13T12:35:21.987+01:00").value(),
                     .message_count = 3};
  EXPECT_EQ(json::Encode(sessionSummaryView(s)).value(),
            R"({"id":"abc","title":"New chat","workspace":"/w",)"
            R"("last_activity":"2026-12-13T11:35:21Z","message_count":3})");
}

}  // namespace
}  // namespace orvello::desktop
