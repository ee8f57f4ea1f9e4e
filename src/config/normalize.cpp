/*
 * Normalises configuration sections in place without reporting errors: list entries are trimmed
 * with blanks and later repeats dropped, unset numbers and enumerations get defaults, and
 * out-of-range values are clamped. ApplyTrustRuntimePolicy normalises the trust section, then
 * copies its local-endpoint switch into the other sections. ExpandPath resolves paths through the
 * supplied Environment, and NormalizeTrustConfig uses it before de-duplicating.
 */
#include "config/normalize.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"

namespace orvello::config {
namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Each entry trimmed, blank entries and later repeats dropped, order kept.
std::vector<std::string> DedupeTrimmed(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : in) {
    std::string v = Trimmed(raw);
    // The blank check runs first, so "" never enters seen; insert().second is false for a value
    // already kept.
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

void NormalizeModelConfig(ModelConfig& m) {
  m.model = Trimmed(m.model);
  m.models = DedupeTrimmed(m.models);
  // Example: models {" a ", "b"} with model "c" becomes {"c", "a", "b"}. Empty models with empty
  // model leave both empty.
  if (m.models.empty()) {
    if (!m.model.empty()) m.models = {m.model};
  } else if (m.model.empty()) {
    m.model = m.models.front();
  } else if (!Contains(m.models, m.model)) {
    m.models.insert(m.models.begin(), m.model);
  }
  m.models = DedupeTrimmed(m.models);
  if (!m.models.empty() && m.model.empty()) m.model = m.models.front();
  // Zero or negative values mean unset.
  if (m.max_tokens < 1) m.max_tokens = kDefaultMaxTokens;
  // NaN counts as unset too: it would pass neither comparison below.
  if (!(m.auto_compact_threshold > 0)) {
    m.auto_compact_threshold = kDefaultAutoCompactThreshold;
  } else if (m.auto_compact_threshold > 1) {
    m.auto_compact_threshold = 1;
  }
}

void NormalizeSkillsConfig(SkillsConfig& s) {
  if (text::TrimSpace(s.global_dir).empty()) s.global_dir = std::string(kDefaultSkillsDir);
  s.disabled = DedupeTrimmed(s.disabled);
}

void NormalizeAppearanceConfig(AppearanceConfig& a) {
  std::string theme = Trimmed(a.theme);
  // Compared after trimming and case-sensitively, so " dark " stays "dark" but "Dark" becomes the
  // default.
  a.theme = (theme == "dark" || theme == "custom") ? theme : std::string(kDefaultTheme);
}

void NormalizeMCPConfig(MCPConfig& mcp) {
  auto it = mcp.servers.find("xmind");
  // A user-defined server named "xmind" is never rewritten.
  if (it == mcp.servers.end() || !it->second.builtin) return;
  if (text::TrimSpace(it->second.url) == XMindMCPEndpointInternational()) {
    it->second.url = std::string(XMindMCPEndpointChina());
  }
}

void NormalizeToolsConfig(ToolsConfig& t) {
  if (t.permission_policy.value.empty()) t.permission_policy = kPermissionConfirmWrites;
  // Recomputed on each call, so the flag cannot drift from the policy; "yolo" gives false.
  t.confirm_writes = t.permission_policy == kPermissionConfirmWrites;
}

void NormalizeTrustConfig(TrustConfig& trust, const Environment& env) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : trust.trusted_projects) {
    std::string entry = Trimmed(raw);
    if (entry.empty()) continue;
    Result<std::string> expanded = ExpandPath(entry, env);
    // On failure or an empty result the trimmed text is kept. De-duplication runs after expansion,
    // so a "~/p" entry and its absolute form collapse into one.
    if (expanded && !expanded->empty()) entry = CleanPath(*expanded);
    if (!seen.insert(entry).second) continue;
    out.push_back(std::move(entry));
  }
  trust.trusted_projects = std::move(out);
}

void ApplyTrustRuntimePolicy(Config& c, const Environment& env) {
  NormalizeTrustConfig(c.trust, env);
  const bool allow = c.trust.allow_local_endpoints;
  c.model.allow_local_endpoints = allow;
  c.memory.allow_local_endpoints = allow;
  c.tools.fetch.allow_local_endpoints = allow;
  c.tools.web_search.allow_local_endpoints = allow;
  c.tools.mcp.allow_local_endpoints = allow;
}

Result<PermissionPolicy> ParsePermissionPolicy(std::string_view s) {
  if (s == kPermissionConfirmWrites.value) return kPermissionConfirmWrites;
  if (s == kPermissionYolo.value) return kPermissionYolo;
  return Fail("invalid permission_policy " + text::Quote(s) + ", want confirm_writes or yolo");
}

Result<std::string> ExpandPath(std::string_view path, const Environment& env) {
  if (path.empty()) return std::string();
  // The home directory is returned as reported, uncleaned and including any error.
  if (path == "~") return env.HomeDir();
  if (path.starts_with("~/")) {
    Result<std::string> home = env.HomeDir();
    if (!home) return Fail(home.error());
    return JoinPath(*home, path.substr(2));
  }
  // Only "~" and "~/" are expanded, so "~user" counts as relative and is joined to the current
  // directory.
  if (path.front() == '/') return CleanPath(path);
  Result<std::string> cwd = env.CurrentDir();
  if (!cwd) return Fail(cwd.error());
  return JoinPath(*cwd, path);
}


}  // namespace orvello::config
