// Loading the configuration: the built-in defaults, then the user's file (or the older
// fallback file), then the project file of the current folder, then a few environment
// variables; finally the normalisers and the projection of the active catalogue item into the
// model section.
//
// Files:
//   user file      <XDG_CONFIG_HOME>/orvello/config.yaml, else <home>/.config/orvello/config.yaml
//   fallback file  <home>/.orvello/config.yaml, read only when the user file does not exist
//   project file   .orvello/config.yaml of the current folder; none when that folder is the
//                  home folder (its file there is the fallback file)
//
// Each file is laid over the tree key by key (see codec.h): lists are replaced whole, maps
// are merged entry by entry, hook points point by point. A `tools` section that gives
// `permission_policy` decides `confirm_writes` too (an invalid policy becomes
// "confirm_writes"); one that gives only `confirm_writes` sets the policy from it.
//
// The project file's `trust` and `hooks` sections count only when the current folder lies
// inside one of `trust.trusted_projects` as the earlier files set it, so a project cannot trust
// itself. An untrusted project file also cannot set what would redirect data or credentials,
// send text away, move where memories live or lower confirmation (kUntrustedProjectKeys);
// those keys are ignored with a warning that names the key, never its value. Everything else
// in it applies.
//
// Environment: OPENAI_API_KEY, OPENAI_BASE_URL, ORVELLO_WEB_SEARCH_API_KEY,
// ORVELLO_WEB_SEARCH_ENDPOINT, ORVELLO_WEB_SEARCH_PROVIDER, ORVELLO_OSTREL_ENDPOINT,
// ORVELLO_OSTREL_TOKEN, ORVELLO_OSTREL_TOKEN_FILE and ORVELLO_OSTREL_OUTBOX_DIR replace their
// setting when set and not empty. The two model values then give way to the active catalogue
// item whenever the files hold catalogue items.
//
// The loaded tree remembers (Config::provenance) every value that differs from what the
// defaults and the user's file alone give, that is every value that came from the project file
// or the environment, together with the user's value; Save writes the user's value for those
// unless the tree handed to it holds something else there.
//
// Loading never takes the save lock: a save replaces the user file by a rename, so a load sees
// either the old or the new file whole.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/environment.h"

namespace orvello::config {

// The project file, relative to the current folder (also the path in error texts).
inline constexpr std::string_view kProjectConfigPath = ".orvello/config.yaml";

inline constexpr std::string_view kProjectTrustIgnoredReason =
    "project trust settings ignored until this workspace is trusted globally";
inline constexpr std::string_view kProjectHooksIgnoredReason =
    "project hooks ignored until this workspace is trusted globally";

// The keys an untrusted project file cannot set, as dotted paths (a section name stands for
// the whole section).
extern const std::vector<std::string_view> kUntrustedProjectKeys;

// Reads the files and the environment anew on every call. Each file must be a regular file of
// at most 1 MiB; it is opened without waiting (a FIFO never blocks a load), and the project
// file never through a link in its place. Errors: a failure to find the home folder, a failed
// lookup of the user file, "read config <path>: <cause>" (among the causes
// "open <path>: not a regular file" and "config file too large") and
// "parse config <path>: <cause>"; no tree is returned with an error.
Result<Config> Load(const Environment& env = SystemEnvironment());

// True when `path` (expanded and cleaned) is one of trust.trusted_projects or lies inside one.
bool IsProjectTrusted(const TrustConfig& trust, std::string_view path,
                      const Environment& env = SystemEnvironment());

// Whether the user file, the fallback file or the project file exists.
Result<bool> AnyConfigFileExists(const Environment& env = SystemEnvironment());

// Package-internal steps, exposed for the saver and tests.
//
// The user file's path when the file exists, "" when it does not.
Result<std::string> globalConfigPath(const Environment& env);
Result<std::string> fallbackConfigPath(const Environment& env);
// `path` equals `root` or lies inside it (both absolute and clean).
bool sameOrWithinPath(std::string_view path, std::string_view root);
// Replaces settings from the environment variables that are set and not empty.
void applyEnv(Config& config, const Environment& env);

}  // namespace orvello::config
