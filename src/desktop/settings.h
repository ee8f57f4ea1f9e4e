// The settings translations of the desktop host: the configuration tree as the settings dialog
// sees it (views/settings.h) and back. The view carries only what the dialog edits, hides every
// stored secret (the model key goes out as "***", other keys empty with a `*_set` flag), and on
// the way back fills blank or invalid values from the stored tree or the built-in defaults.
// Everything the view does not carry stays as it is in the tree.
//
// All functions here are pure, except saveDesktopConfig, which writes the user's file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "config/environment.h"
#include "desktop/views/settings.h"
#include "mcpclient/manager.h"

namespace orvello::desktop {

// Refused before anything is written: memory on with the remote DAILY backend needs an
// endpoint, or the reload (and every later start-up) fails.
inline constexpr std::string_view kErrOstrelEndpointRequired =
    "ostrel endpoint is required when memory is enabled";

// "" for a duration of 0 or less; otherwise the duration text ("3s", "1m0s", "1.5µs").
std::string durationString(Duration d);
// The parsed duration when the trimmed text is a duration text greater than zero; else `def`.
// A bare number ("30") is not a duration text.
Duration durationOrDefault(std::string_view text, Duration def);
// Each entry trimmed; blanks and repeats dropped; first occurrences kept in order.
std::vector<std::string> cleanStringList(const std::vector<std::string>& list);
// Only entries whose key is not blank after trimming (the key is kept as sent) and whose value
// is above 0; empty when nothing survives.
std::map<std::string, int64_t> copyContextWindows(const std::map<std::string, int64_t>& m);
// "ostrel" when the trimmed text is "ostrel" in any letter case; else "local".
std::string normalizeDailyBackend(std::string_view text);
// Always "sidecar".
std::string normalizeMemoryVectorIndex(std::string_view text);

views::MemoryView memoryViewFromConfig(const config::MemoryConfig& m);
config::MemoryConfig memoryConfigFromView(const views::MemoryView& v,
                                          const config::MemoryConfig& stored);

// The catalogue as the page sees it: keys empty, `api_key_set` when a key is stored.
views::ProvidersView providersViewFromConfig(const std::string& active_id,
                                             const std::vector<config::ProviderConfig>& items);
// The view's items in its order (items it leaves out are dropped). A key entered (not blank,
// not "***") replaces the stored one; otherwise, while `api_key_set` is true, the stored key of
// the item with the same trimmed id stays; otherwise the item has no key.
std::pair<std::string, std::vector<config::ProviderConfig>> providersConfigFromView(
    const views::ProvidersView& v, const std::vector<config::ProviderConfig>& stored);

// Servers sorted by id; the live rows (by id) give status, tool count and last error.
views::MCPView mcpViewFromConfig(const config::MCPConfig& section,
                                 const std::vector<mcpclient::ServerStatus>& rows);
// The switch and every server the view names (trimmed id) replaced; others stay.
config::MCPConfig mcpConfigFromView(const views::MCPView& v, const config::MCPConfig& stored);

// The view of a tree (Default() when none), with the model key still in the clear and the MCP
// servers without live statuses.
views::ConfigView toConfigView(const config::Config* cfg, const std::string& config_path,
                               bool needs_onboarding);

// The tree after the view's changes, or the first refusal: the permission policy's
// ("invalid permission_policy %q, want confirm_writes or yolo"), the style sheet's,
// kErrOstrelEndpointRequired. `base` is a copy of the running tree; nothing is written.
Result<config::Config> applyConfigView(config::Config base, const views::ConfigView& v);

// Writes the whole tree to the user's file (PreferredGlobalConfigPath, then config::Save);
// the first error unchanged. Blocks on the file system and the save lock.
Status saveDesktopConfig(config::Config& cfg, const config::Environment& env);

}  // namespace orvello::desktop
