/*
 * Tests the registry against a real temporary folder. The cases cover creation with the exact
 * sidecar text and mode, updates and their error texts, and removal of the tape on delete. They
 * also cover the null form for an empty folder, recovery of a corrupt sidecar from tape files, and
 * dropping ids that could reach outside the folder. TempDir makes and removes the folder and reads
 * or writes files relative to it.
 */
#include "session/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "session/session.h"
#include "tape/jsonl/store.h"

namespace orvello::session {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "registry-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so tmpl then holds the created folder's
    // name.
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

TEST(RegistryTest, CreateListDeleteAndTheFile) {
  TempDir dir;
  auto reg = Registry::New(dir.Path());
  ASSERT_TRUE(reg.has_value());
  // The trailing sub/../ checks that the workspace is cleaned to dir/ws.
  auto s = (*reg)->Create(dir.Path() + "/ws/sub/../", "");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  const auto entry = *(*reg)->Get(s->id);
  EXPECT_EQ(entry.workspace, dir.Path() + "/ws");
  EXPECT_EQ(entry.title, "New chat");
  EXPECT_EQ(s->id, ID(dir.Path() + "/ws", "desktop", entry.chat_id));
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(entry.chat_id.size(), 36u);
  EXPECT_EQ((*reg)->LastWorkspace(), dir.Path() + "/ws");

  const std::string file = dir.Read("sessions.json");
  // Compares the whole file, so key order, two-space indent and the missing trailing newline are
  // all fixed.
  EXPECT_EQ(file, "{\n  \"last_workspace\": \"" + dir.Path() + "/ws\",\n  \"sessions\": [\n    {\n"
                  "      \"id\": \"" + s->id + "\",\n      \"title\": \"New chat\",\n"
                  "      \"workspace\": \"" + dir.Path() + "/ws\",\n      \"chat_id\": \"" +
                  entry.chat_id + "\",\n      \"last_activity\": \"" +
                  FormatRFC3339Nano(entry.last_activity) +
                  "\",\n      \"message_count\": 0\n    }\n  ]\n}");
  struct stat st {};
  ::stat((dir.Path() + "/sessions.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A count of -1 leaves the message count at 0, while 3 replaces it.
  EXPECT_TRUE((*reg)->Touch(s->id, -1));
  EXPECT_EQ((*reg)->Get(s->id)->message_count, 0);
  EXPECT_TRUE((*reg)->Touch(s->id, 3));
  EXPECT_EQ((*reg)->Get(s->id)->message_count, 3);
  EXPECT_EQ((*reg)->Rename(s->id, "").error().Message(), "title is required");
  EXPECT_EQ((*reg)->Rename("zz", "x").error().Message(), "session \"zz\" not found");
  EXPECT_EQ((*reg)->Create("", "x").error().Message(), "workspace is required");

  // A tape is written so Delete has a file to remove; the list stays an array because Create set
  // had_array_.
  dir.Write(s->id + ".jsonl", "{}\n");
  ASSERT_TRUE((*reg)->Delete(s->id));
  EXPECT_FALSE(fs::exists(dir.Path() + "/" + s->id + ".jsonl"));
  EXPECT_NE(dir.Read("sessions.json").find("\"sessions\": []"), std::string::npos);
  EXPECT_EQ((*reg)->Delete(s->id).error().Message(), "session \"" + s->id + "\" not found");
}

TEST(RegistryTest, EmptyFolderSavesNull) {
  TempDir dir;
  auto reg = Registry::New(dir.Path());
  ASSERT_TRUE(reg.has_value());
  auto store = tape::jsonl::NewStore(dir.Path());
  // With no sessions and no array ever seen, Rebuild still saves and writes null.
  ASSERT_TRUE((*reg)->Rebuild(*store, ""));
  EXPECT_EQ(dir.Read("sessions.json"), "{\n  \"sessions\": null\n}");
  EXPECT_EQ(Registry::New("").error().Message(), "tape dir is required");
}

TEST(RegistryTest, CorruptFileIsBackedUpAndRebuiltFromTapes) {
  TempDir dir;
  // An unterminated object makes the parse fail and sends Load to the backup and rebuild path.
  dir.Write("sessions.json", "{");
  dir.Write("aaaa.jsonl",
            R"({"kind":"message","payload":{"role":"user","chat_id":"chat-1"},"created_at":"2024-05-01T08:00:00Z"})"
            "\n"
            R"({"kind":"event","payload":{"name":"turn.done"},"created_at":"2024-05-02T08:00:00Z"})"
            "\n");
  // bbbb is an empty tape with zero messages, .jsonl yields an empty id, notes.txt lacks the
  // suffix and memory.jsonl is a directory, so only aaaa and bbbb are recovered.
  dir.Write("bbbb.jsonl", "");
  dir.Write(".jsonl", "");
  dir.Write("notes.txt", "");
  fs::create_directories(dir.Path() + "/memory.jsonl");
  log::CaptureForTest cap;
  auto reg = Registry::New(dir.Path());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(cap.WithMessage("sessions sidecar is corrupt; backed up and will rebuild from tapes").size(), 1u);
  bool backup = false;
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    backup |= e.path().filename().string().starts_with("sessions.json.corrupt-");
  }
  EXPECT_TRUE(backup);
  const auto list = (*reg)->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "aaaa");
  EXPECT_EQ(list[0].title, "Recovered");
  EXPECT_EQ(list[0].workspace, "");
  // Only the message entry counts, but the later event sets last_activity.
  EXPECT_EQ(list[0].message_count, 1);
  EXPECT_EQ(FormatRFC3339(list[0].last_activity), "2024-05-02T08:00:00Z");
  EXPECT_EQ((*reg)->Get("aaaa")->chat_id, "chat-1");
  EXPECT_EQ(list[1].id, "bbbb");
  EXPECT_EQ(list[1].message_count, 0);

  // A rebuild adds nothing twice.
  auto store = tape::jsonl::NewStore(dir.Path());
  // A non-empty workspace would apply only to new entries; both tapes are already listed, so the
  // count stays 2.
  ASSERT_TRUE((*reg)->Rebuild(*store, dir.Path()));
  EXPECT_EQ((*reg)->List().size(), 2u);
}

TEST(RegistryTest, LoadedIdsThatCouldLeaveTheFolderAreDropped) {
  TempDir dir;
  fs::create_directories(dir.Path() + "/tapes");
  // victim.jsonl sits one level above the tape folder, where the id ../victim would point.
  dir.Write("victim.jsonl", "keep");
  dir.Write("tapes/sessions.json",
            R"({"sessions":[{"id":"../victim","title":"x"},{"id":"ok","title":"y"},{"id":".."},{"id":""}]})");
  auto reg = Registry::New(dir.Path() + "/tapes");
  ASSERT_TRUE(reg.has_value());
  const auto list = (*reg)->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "ok");
  // Delete answers not found because the entry was dropped at load, and victim.jsonl keeps its
  // content.
  EXPECT_FALSE((*reg)->Delete("../victim").has_value());
  EXPECT_EQ(dir.Read("victim.jsonl"), "keep");
}

TEST(RegistryTest, NeedsAutoTitle) {
  EXPECT_TRUE(NeedsAutoTitle(""));
  EXPECT_TRUE(NeedsAutoTitle("New chat"));
  EXPECT_TRUE(NeedsAutoTitle("New session"));
  // Matching is exact and case-sensitive, so a leading space or lower case does not qualify.
  EXPECT_FALSE(NeedsAutoTitle(" New chat"));
  EXPECT_FALSE(NeedsAutoTitle("new chat"));
}

}  // namespace
}  // namespace orvello::session
