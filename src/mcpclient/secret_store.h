// The MCP token store: one JSON file per user holding the OAuth token of each server,
//
//   {
//     "servers": {
//       "<server id>": {"access_token", "token_type", "refresh_token", "expiry"}
//     }
//   }
//
// ids in ascending order, each key left out when empty, indented by two spaces and ended by a
// line feed. The expiry is RFC 3339 in the offset of the token's own time. The values are
// stored as they are: the file is owner-only (0600, in a 0700 folder) and replaced as a whole
// through a temporary file, so a crash never leaves a half-written file behind.
//
// A file that does not parse is never overwritten: every operation answers
// "parse mcp secrets: <cause>" until it is repaired. Entries other than the one changed are
// written back as they were read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/environment.h"
#include "mcpclient/session.h"

namespace orvello::mcpclient {

// Thread safety: thread-safe. Every read and every read-modify-write of one file is done
// under one lock per file within the process, so two servers saving at once keep both.
class SecretStore {
 public:
  // REQUIRES: path is absolute.
  explicit SecretStore(std::string path);

  const std::string& Path() const { return path_; }

  // The stored token; none when there is no file, no entry, or an empty access token. An
  // expiry that does not parse reads as no expiry.
  Result<std::optional<mcpclient::Token>> Token(std::string_view server_id) const;
  // Stores the token under the id; none is nothing to do.
  Status SaveToken(std::string_view server_id, const std::optional<mcpclient::Token>& token);
  // Removes the id's entry (a missing file is written with no entries).
  Status Delete(std::string_view server_id);

 private:
  std::string path_;
};

// XDG_CONFIG_HOME when set and not empty, else ~/.config; then orvello/mcp-secrets.json.
Result<std::string> defaultSecretsPath(
    const config::Environment& env = config::SystemEnvironment());

// A store at `path` expanded with ExpandPath ("~" for the home folder, relative paths made
// absolute); an empty path is defaultSecretsPath.
Result<std::shared_ptr<SecretStore>> NewSecretStore(
    std::string_view path, const config::Environment& env = config::SystemEnvironment());

namespace internal {
// RFC 3339 with as many fraction digits as needed, in the given offset ("Z" for 0).
std::string FormatExpiry(Time t, int utc_offset_seconds);
// The instant and the offset of an RFC 3339 text.
Result<std::pair<Time, int>> ParseExpiry(std::string_view text);
// The local time's offset from UTC at `t`, in seconds.
int LocalUTCOffset(Time t);
}  // namespace internal

}  // namespace orvello::mcpclient
