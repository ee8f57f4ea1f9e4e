/*
 * Keeps the desktop session list in memory and mirrors it into the sessions.json sidecar of the
 * tape folder. New loads the sidecar once. When it fails to parse, Load renames it to a
 * timestamped backup and Rebuild fills the list from the .jsonl tapes. Every changing method takes
 * mu_, edits the vector and then calls SaveLocked to rewrite the whole file, so SaveLocked and
 * RebuildLocked expect mu_ to be held already. Session ids double as tape file names, so
 * ValidSessionID is checked both when loading and in Delete.
 */
#include "session/registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/context.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "session/session.h"
#include "storage/storage.h"
#include "tape/jsonl/store.h"

namespace orvello::session {
namespace {

constexpr std::string_view kSidecar = "sessions.json";
constexpr std::string_view kTapeSuffix = ".jsonl";

// Absolute paths are only cleaned; relative ones are joined onto the process's current directory,
// so the result depends on where the process runs.
Result<std::string> AbsWorkspace(const std::string& workspace) {
  if (workspace.empty()) return Fail("workspace is required");
  if (workspace.front() == '/') return path::Clean(workspace);
  // A current directory longer than this buffer makes getcwd fail, and that failure is answered as
  // the getwd error.
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Error("getwd: " + ErrnoText(errno)));
  return path::Join(buf, workspace);
}

Error NotFound(const std::string& id) { return Error("session " + text::Quote(id) + " not found"); }

// Builds a compact stamp with no colons for the backup file name, e.g. 2024-05-01 08:00:00 plus
// 0.5 s gives 20240501T080000.500000000Z.
std::string CorruptStamp(Time t) {
  const CivilTime c = t.Civil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02dT%02d%02d%02d.%09dZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                c.nanosecond);
  return buf;
}

// The field order here fixes the key order of the written file, which the test compares byte for
// byte.
void WriteEntry(json::Writer& w, const RegistryEntry& e) {
  w.BeginObject()
      .Field("id", e.id)
      .Field("title", e.title)
      .Field("workspace", e.workspace)
      .Field("chat_id", e.chat_id)
      .Field("last_activity", FormatRFC3339Nano(e.last_activity))
      .Field("message_count", e.message_count)
      .EndObject();
}

}  // namespace

bool NeedsAutoTitle(std::string_view title) {
  return title.empty() || title == "New chat" || title == "New session";
}

bool ValidSessionID(std::string_view id) {
  // The explicit length 3 keeps the NUL in the character set; a plain literal would end at it.
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// path_ is built from tape_dir_, which relies on tape_dir_ being declared first in the class.
Registry::Registry(std::string tape_dir)
    : tape_dir_(std::move(tape_dir)), path_(path::Join(tape_dir_, kSidecar)) {}

Result<std::shared_ptr<Registry>> Registry::New(const std::string& tape_dir) {
  if (tape_dir.empty()) return Fail("tape dir is required");
  auto reg = std::make_shared<Registry>(tape_dir);
  // Load runs before the registry is handed out, so no other thread sees it half filled.
  if (auto st = reg->Load(); !st) return Fail(st.error());
  return reg;
}

Status Registry::Load() {
  std::ifstream in(path_, std::ios::binary);
  // Only a missing sidecar (ENOENT) starts an empty registry; any other open failure is answered
  // as an error.
  if (!in) {
    if (errno == ENOENT) return Ok();
    return Fail(Wrap(PathError("open", path_, errno), "read sessions sidecar"));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  // An empty file leaves the list empty without rebuilding from the tapes.
  if (data.empty()) return Ok();

  std::string last_workspace;
  std::vector<RegistryEntry> sessions;
  // Records whether sessions was an array, even an empty one, so a later save writes [] back
  // rather than null.
  bool had_array = false;
  auto st = json::DecodeObject(data, {}, [&](json::ObjectReader& r) {
    r.Get("last_workspace", last_workspace);
    if (const nlohmann::json* s = r.Find("sessions"); s != nullptr && s->is_array()) {
      had_array = true;
    }
    r.ForEach("sessions", [&](json::ObjectReader& er) {
      RegistryEntry e;
      std::string when;
      er.Get("id", e.id);
      er.Get("title", e.title);
      er.Get("workspace", e.workspace);
      er.Get("chat_id", e.chat_id);
      // A missing last_activity keeps the default Time; an unparsable one is recorded as an error
      // on the reader instead of being ignored.
      if (er.Get("last_activity", when)) {
        if (auto t = ParseRFC3339(when)) {
          e.last_activity = *t;
        } else {
          er.SetError(Wrap(t.error(), "json: field sessions.last_activity"));
        }
      }
      er.Get("message_count", e.message_count);
      sessions.push_back(std::move(e));
    });
  });
  // Only a successful decode is applied, and all fields are set together under mu_.
  if (st) {
    std::lock_guard lock(mu_);
    last_workspace_ = std::move(last_workspace);
    had_array_ = had_array;
    for (auto& e : sessions) {
      // An id that cannot name a tape file would let Delete remove a file elsewhere.
      if (!ValidSessionID(e.id)) {
        log::Warn("sessions sidecar lists an invalid session id; entry dropped",
                  {{"path", path_}, {"id", text::Quote(e.id)}});
        continue;
      }
      sessions_.push_back(std::move(e));
    }
    return Ok();
  }

  // The damaged file is moved aside, not overwritten, so its content survives. If the rename
  // fails, the parse and rename errors are joined and nothing is rebuilt.
  const std::string backup = path_ + ".corrupt-" + CorruptStamp(Now());
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    const Error rename_err = LinkError("rename", path_, backup, errno);
    return Fail(WrapText(st.error(), "parse sessions sidecar: " + st.error().Message() +
                                         "; backup corrupt sidecar: " + rename_err.Message()));
  }
  log::Warn("sessions sidecar is corrupt; backed up and will rebuild from tapes",
            {{"path", path_}, {"backup", backup}, {"error", st.error()}});
  {
    std::lock_guard lock(mu_);
    last_workspace_.clear();
    sessions_.clear();
    had_array_ = false;
  }
  auto store = tape::jsonl::NewStore(tape_dir_);
  // The empty workspace gives every recovered entry an empty workspace.
  if (auto rb = Rebuild(*store, ""); !rb) {
    return Fail(Wrap(rb.error(), "rebuild sessions sidecar after parse failure"));
  }
  return Ok();
}

// The caller holds mu_. An empty list is written as null unless an array was loaded or made, e.g.
// an empty folder gives {"sessions": null} while deleting the last created session gives
// "sessions": []. An empty last_workspace is omitted.
Status Registry::SaveLocked() {
  if (auto st = storage::EnsurePrivateDir(tape_dir_); !st) {
    return Fail(Wrap(st.error(), "create tape dir"));
  }
  json::Writer w;
  w.BeginObject().FieldOmitEmpty("last_workspace", last_workspace_).Key("sessions");
  if (sessions_.empty() && !had_array_) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : sessions_) WriteEntry(w, e);
    w.EndArray();
  }
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(Wrap(text.error(), "marshal sessions sidecar"));
  auto indented = json::Indent(*text);
  if (!indented) return Fail(Wrap(indented.error(), "marshal sessions sidecar"));
  // A failed write leaves the in-memory change in place, so memory and file differ until the next
  // successful save.
  if (auto st = storage::WriteFileAtomicPrivate(path_, *indented); !st) {
    return Fail(Wrap(st.error(), "write sessions sidecar"));
  }
  return Ok();
}

std::string Registry::LastWorkspace() const {
  std::lock_guard lock(mu_);
  return last_workspace_;
}

// The workspace is stored as given, not made absolute as Create and SetWorkspace do.
Status Registry::SetLastWorkspace(const std::string& workspace) {
  std::lock_guard lock(mu_);
  last_workspace_ = workspace;
  return SaveLocked();
}

// Summaries leave out chat_id; Get answers the full entry.
std::vector<Summary> Registry::List() const {
  std::lock_guard lock(mu_);
  std::vector<Summary> out;
  out.reserve(sessions_.size());
  for (const auto& e : sessions_) {
    out.push_back({e.id, e.title, e.workspace, e.last_activity, e.message_count});
  }
  return out;
}

std::optional<RegistryEntry> Registry::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& e : sessions_) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

// The id comes from ID over the absolute workspace, "desktop" and a fresh UUID chat id, and it is
// still checked against the list under mu_ before being appended.
Result<Summary> Registry::Create(const std::string& workspace, const std::string& title) {
  auto abs = AbsWorkspace(workspace);
  if (!abs) return Fail(abs.error());
  const std::string chat_id = NewUUID();
  const std::string id = ID(*abs, "desktop", chat_id);
  const Time now = Now();
  std::lock_guard lock(mu_);
  for (const auto& e : sessions_) {
    if (e.id == id) return Fail("session " + text::Quote(id) + " already exists");
  }
  RegistryEntry e{id, title.empty() ? "New chat" : title, *abs, chat_id, now, 0};
  sessions_.push_back(e);
  // Setting had_array_ keeps the array form in the file even after this session is deleted again.
  had_array_ = true;
  last_workspace_ = *abs;
  if (auto st = SaveLocked(); !st) return Fail(st.error());
  return Summary{e.id, e.title, e.workspace, e.last_activity, e.message_count};
}

Status Registry::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const RegistryEntry& e) { return e.id == id; });
  // The lookup comes first, so an unknown id reports not found even when it is also invalid; the
  // validity check still guards the unlink below.
  if (it == sessions_.end()) return Fail(NotFound(id));
  if (!ValidSessionID(id)) return Fail("invalid session id " + text::Quote(id));
  const std::string tape = path::Join(tape_dir_, id + std::string(kTapeSuffix));
  // A tape that is already gone counts as removed. The entry is erased only after the unlink
  // succeeds, so a failed removal keeps both the entry and the file.
  if (::unlink(tape.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap(PathError("remove", tape, errno), "remove tape file"));
  }
  sessions_.erase(it);
  return SaveLocked();
}

Status Registry::SetWorkspace(const std::string& id, const std::string& workspace) {
  auto abs = AbsWorkspace(workspace);
  if (!abs) return Fail(abs.error());
  std::lock_guard lock(mu_);
  for (auto& e : sessions_) {
    if (e.id != id) continue;
    e.workspace = *abs;
    last_workspace_ = *abs;
    return SaveLocked();
  }
  return Fail(NotFound(id));
}

Status Registry::Rename(const std::string& id, const std::string& title) {
  if (title.empty()) return Fail("title is required");
  std::lock_guard lock(mu_);
  for (auto& e : sessions_) {
    if (e.id != id) continue;
    e.title = title;
    return SaveLocked();
  }
  return Fail(NotFound(id));
}

// A negative count, e.g. -1, only refreshes last_activity.
Status Registry::Touch(const std::string& id, int64_t message_count) {
  std::lock_guard lock(mu_);
  for (auto& e : sessions_) {
    if (e.id != id) continue;
    e.last_activity = Now();
    if (message_count >= 0) e.message_count = message_count;
    return SaveLocked();
  }
  return Fail(NotFound(id));
}

// Names are read and sorted before mu_ is taken, so recovered entries are appended in name order
// (aaaa before bbbb).
Status Registry::Rebuild(tape::TapeStore& store, const std::string& workspace) {
  std::string abs;
  if (!workspace.empty()) {
    auto a = AbsWorkspace(workspace);
    if (!a) return Fail(a.error());
    abs = *a;
  }
  DIR* d = ::opendir(tape_dir_.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Ok();
    return Fail(PathError("open", tape_dir_, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Subdirectories are skipped, even one named like a tape; stat follows links, and a failed
    // stat keeps the name.
    if (::fstatat(::dirfd(d), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::lock_guard lock(mu_);
  return RebuildLocked(store, abs, names);
}

Status Registry::RebuildLocked(tape::TapeStore& store, const std::string& abs_workspace,
                               const std::vector<std::string>& names) {
  // listed starts with the ids already present and grows as tapes are added, so a rebuild never
  // adds an id twice.
  std::set<std::string> listed;
  for (const auto& e : sessions_) listed.insert(e.id);
  for (const std::string& name : names) {
    if (name == kSidecar || !std::string_view(name).ends_with(kTapeSuffix)) continue;
    // For x.jsonl the id is x; a file named just .jsonl gives an empty id, which ValidSessionID
    // rejects.
    const std::string id = name.substr(0, name.size() - kTapeSuffix.size());
    if (!ValidSessionID(id) || listed.contains(id)) continue;
    auto entries = store.Load(Background(), id);
    if (!entries) continue;  // an unreadable tape is skipped
    // A recovered entry gets a fresh chat id, replaced by the last non-empty chat_id found in a
    // message payload.
    RegistryEntry e{id, "Recovered", abs_workspace, NewUUID(), Time{}, 0};
    for (const tape::Entry& t : *entries) {
      // last_activity is the newest created_at over all entries, not only messages: in the test
      // the event of 05-02 wins over the message of 05-01.
      if (t.created_at > e.last_activity) e.last_activity = t.created_at;
      if (t.kind != tape::kKindMessage) continue;
      e.message_count++;
      std::string chat_id;
      if (json::DecodeObject(t.payload, {}, [&](json::ObjectReader& r) {
            r.Get("chat_id", chat_id);
          }) && !chat_id.empty()) {
        e.chat_id = chat_id;
      }
    }
    // A tape with no dated entries, e.g. an empty file, gets the current time.
    if (e.last_activity == Time{}) e.last_activity = Now();
    sessions_.push_back(std::move(e));
    listed.insert(id);
  }
  // Saves even when nothing was added, which is how an empty folder ends up with a sidecar holding
  // null.
  return SaveLocked();
}

}  // namespace orvello::session
