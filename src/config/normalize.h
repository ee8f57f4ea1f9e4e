// Normalisers: run whenever a tree is loaded, saved or edited. They trim and de-duplicate
// lists, fill blank values with defaults and force enumerated values into their allowed set.
// None of them fails.
//
// ExpandPath is the one rule by which a configured path becomes an absolute one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/path.h"
#include "config/config.h"
#include "config/environment.h"

namespace orvello::config {

// Trims `model`, de-duplicates `models` so that it holds `model` (first when it was missing),
// and brings max_tokens and auto_compact_threshold into range.
void NormalizeModelConfig(ModelConfig& model);
// Blank global_dir becomes the default; `disabled` trimmed, blanks and repeats dropped.
void NormalizeSkillsConfig(SkillsConfig& skills);
// Theme trimmed; anything but exactly "dark" or "custom" becomes "claude_light".
void NormalizeAppearanceConfig(AppearanceConfig& appearance);
// The built-in "xmind" server pointing at the international endpoint is moved to the China one.
void NormalizeMCPConfig(MCPConfig& mcp);
// Empty permission_policy becomes "confirm_writes"; confirm_writes follows the policy.
void NormalizeToolsConfig(ToolsConfig& tools);
// trusted_projects trimmed, expanded and cleaned (kept as trimmed when expansion fails),
// blanks and repeats dropped.
void NormalizeTrustConfig(TrustConfig& trust, const Environment& env = SystemEnvironment());
// NormalizeTrustConfig, then copies trust.allow_local_endpoints into the runtime fields of the
// model, memory, fetch, web-search and MCP settings.
void ApplyTrustRuntimePolicy(Config& config, const Environment& env = SystemEnvironment());

// Exactly "confirm_writes" or "yolo" (no trimming, case counts); otherwise the error
// `invalid permission_policy "x", want confirm_writes or yolo`.
Result<PermissionPolicy> ParsePermissionPolicy(std::string_view text);

// "" stays ""; "~" is the home folder as reported; "~/rest" is rest under the home folder;
// an absolute path is cleaned; a relative one is joined to the current folder and cleaned.
// Fails when the home or current folder is needed and cannot be found.
Result<std::string> ExpandPath(std::string_view path, const Environment& env = SystemEnvironment());

// Lexical cleaning and joining of configured paths (see base/path.h).
inline std::string CleanPath(std::string_view path) { return path::Clean(path); }
inline std::string JoinPath(std::string_view a, std::string_view b) { return path::Join(a, b); }

}  // namespace orvello::config
