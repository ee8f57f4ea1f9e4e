/*
 * Keeps OAuth tokens per server id in one JSON file, which every call reads whole and which
 * changes rewrite whole. Each public operation first locks the process-wide mutex that FileLock
 * gives for the store's path. ReadFile (ReadWhole, then ParseFile) then yields the id-to-entry
 * map; SaveToken and Delete change that map and hand it to WriteFile, which serializes it and
 * replaces the file. A parse failure returns before any write, so a damaged file stays as it is.
 * The internal helpers turn an instant plus a UTC offset into RFC 3339 text and back.
 */
#include "mcpclient/secret_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/path.h"
#include "base/syserr.h"
#include "config/normalize.h"
#include "storage/storage.h"

namespace orvello::mcpclient {
namespace {

// One entry, with the expiry kept as its text so that entries are written back as read.
struct ServerSecret {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  // Empty means no expiry: WriteFile leaves it out, and ParseExpiry fails on it, so Token returns
  // no expiry.
  std::string expiry;
};

using SecretFile = std::map<std::string, ServerSecret>;

// Gives one mutex per exact path text. Entries are never erased and the map is never freed, so the
// returned reference stays valid until the process ends.
std::mutex& FileLock(const std::string& path) {
  static std::mutex registry_mu;
  // Never destroyed: stores may be used until the process ends.
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(registry_mu);
  std::unique_ptr<std::mutex>& m = (*locks)[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>> ReadWhole(const std::string& path) {
  // ENOENT becomes an empty optional, which ReadFile turns into an empty map, so a first save
  // starts from nothing.
  UniqueFd fd(OpenRetry(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(PathError("open", path, errno));
  }
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

// A missing or null "servers" gives an empty map. A non-object top level, a non-object "servers"
// or a field of the wrong type fails. Keys other than the four read here are not kept, so the next
// write drops them.
Result<SecretFile> ParseFile(std::string_view data) {
  Result<nlohmann::json> doc = json::Parse(data);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: the file is not a JSON object");
  SecretFile out;
  auto servers = doc->find("servers");
  if (servers == doc->end() || servers->is_null()) return out;
  if (!servers->is_object()) return Fail("json: field servers is not an object");
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    json::ObjectReader r(it.value(), json::ReadOptions{.record = "servers." + it.key()});
    ServerSecret s;
    r.Get("access_token", s.access_token);
    r.Get("token_type", s.token_type);
    r.Get("refresh_token", s.refresh_token);
    r.Get("expiry", s.expiry);
    if (Status st = r.status(); !st) return Fail(st.error());
    out[it.key()] = std::move(s);
  }
  return out;
}

// Only parse failures get the "parse mcp secrets" prefix; open and read failures pass through with
// their path error.
Result<SecretFile> ReadFile(const std::string& path) {
  Result<std::optional<std::string>> data = ReadWhole(path);
  if (!data) return Fail(data.error());
  if (!*data) return SecretFile{};
  Result<SecretFile> parsed = ParseFile(**data);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse mcp secrets"));
  return parsed;
}

// Ids come out in the std::map's ascending order and empty fields are left out, so an empty map
// still writes an empty "servers" object.
Status WriteFile(const std::string& path, const SecretFile& file) {
  json::Writer w;
  w.BeginObject().Key("servers").BeginObject();
  for (const auto& [id, s] : file) {
    w.Key(id).BeginObject();
    w.FieldOmitEmpty("access_token", s.access_token);
    w.FieldOmitEmpty("token_type", s.token_type);
    w.FieldOmitEmpty("refresh_token", s.refresh_token);
    w.FieldOmitEmpty("expiry", s.expiry);
    w.EndObject();
  }
  w.EndObject().EndObject();
  Result<std::string> indented = json::Indent(w.Take());
  if (!indented) return Fail(indented.error());
  // A failure to prepare the folder stops before the write and leaves any old file untouched.
  if (Status st = storage::EnsurePrivateDir(std::filesystem::path(path).parent_path().string());
      !st) {
    return st;
  }
  return storage::WriteFileAtomicPrivate(path, *indented + "\n");
}

}  // namespace

namespace internal {

// A localtime_r failure reads as offset 0. tm_gmtoff is in seconds east of UTC, e.g. 3600 for one
// hour ahead.
int LocalUTCOffset(Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::string FormatExpiry(Time t, int offset) {
  // The instant is shifted by the offset and formatted as UTC, so the digits are the wall clock of
  // the target zone; e.g. 12:30:05.25 UTC with offset 3600 gives 13:30:05.25 before the zone is
  // fixed up.
  std::string text = FormatRFC3339Nano(t.Add(std::chrono::seconds(offset)));
  if (offset == 0) return text;
  int minutes = std::abs(offset) / 60 % (24 * 60);  // offsets stay within a day
  char zone[16];
  // E.g. offset -34200: 34200 / 60 = 570 minutes, and 570 / 60 = 9, 570 % 60 = 30, giving
  // "-09:30".
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  text.pop_back();  // the "Z"
  return text + zone;
}

Result<std::pair<Time, int>> ParseExpiry(std::string_view text) {
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Fail(t.error());
  int offset = 0;
  // A text ending in 'Z' keeps offset 0. Otherwise the last six characters are read as sign,
  // hours, colon, minutes: "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800.
  if (!text.ends_with('Z') && text.size() >= 6) {
    std::string_view zone = text.substr(text.size() - 6);
    int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    int mins = (zone[4] - '0') * 10 + (zone[5] - '0');
    offset = (hours * 60 + mins) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  return std::pair<Time, int>(*t, offset);
}

}  // namespace internal

SecretStore::SecretStore(std::string path) : path_(std::move(path)) {}

Result<std::optional<Token>> SecretStore::Token(std::string_view server_id) const {
  std::lock_guard lock(FileLock(path_));
  Result<SecretFile> file = ReadFile(path_);
  if (!file) return Fail(file.error());
  auto it = file->find(std::string(server_id));
  // An empty access token counts as no token, even when a refresh token is stored.
  if (it == file->end() || it->second.access_token.empty())
    return std::optional<mcpclient::Token>();
  mcpclient::Token token{.access_token = it->second.access_token,
                         .token_type = it->second.token_type,
                         .refresh_token = it->second.refresh_token};
  // An unparsable or empty expiry leaves the token's expiry and offset at their defaults instead
  // of failing the read.
  if (auto expiry = internal::ParseExpiry(it->second.expiry); expiry) {
    token.expiry = expiry->first;
    token.expiry_utc_offset = expiry->second;
  }
  return std::optional<mcpclient::Token>(std::move(token));
}

Status SecretStore::SaveToken(std::string_view server_id,
                              const std::optional<mcpclient::Token>& token) {
  // Returns before the lock and the read, so the file is neither created nor checked.
  if (!token) return Ok();
  // Held across read, change and write, so two ids saved at once in this process both survive.
  std::lock_guard lock(FileLock(path_));
  Result<SecretFile> file = ReadFile(path_);
  if (!file) return Fail(file.error());
  (*file)[std::string(server_id)] = ServerSecret{
      .access_token = token->access_token,
      .token_type = token->token_type,
      .refresh_token = token->refresh_token,
      .expiry = token->expiry.IsZero()
                    ? ""
                    : internal::FormatExpiry(token->expiry, token->expiry_utc_offset),
  };
  // A zero expiry was stored as an empty string, which WriteFile leaves out.
  return WriteFile(path_, *file);
}

Status SecretStore::Delete(std::string_view server_id) {
  std::lock_guard lock(FileLock(path_));
  Result<SecretFile> file = ReadFile(path_);
  if (!file) return Fail(file.error());
  // The file is rewritten even when the id is absent; on a missing file this creates one with no
  // entries.
  file->erase(std::string(server_id));
  return WriteFile(path_, *file);
}

Result<std::string> defaultSecretsPath(const config::Environment& env) {
  std::optional<std::string> xdg = env.Getenv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) return path::Join(*xdg, "orvello/mcp-secrets.json");
  Result<std::string> home = env.HomeDir();
  if (!home) return Fail(home.error());
  return path::Join(*home, ".config/orvello/mcp-secrets.json");
}

Result<std::shared_ptr<SecretStore>> NewSecretStore(std::string_view path,
                                                    const config::Environment& env) {
  std::string chosen(path);
  if (chosen.empty()) {
    Result<std::string> def = defaultSecretsPath(env);
    if (!def) return Fail(def.error());
    chosen = std::move(*def);
  }
  // An explicit path and the default path both pass through ExpandPath, so "~" and relative paths
  // are resolved for either.
  Result<std::string> expanded = config::ExpandPath(chosen, env);
  if (!expanded) return Fail(expanded.error());
  return std::make_shared<SecretStore>(std::move(*expanded));
}

}  // namespace orvello::mcpclient
