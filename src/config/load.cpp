#include "config/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/syserr.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "config/provenance.h"
#include "config/providers.h"
#include "config/save.h"
#include "config/yaml.h"

namespace orvello::config {

const std::vector<std::string_view> kUntrustedProjectKeys = {
    "model.provider",
    "model.api_key",
    "model.api_base",
    "model.compact_prompt_file",
    "providers.items",
    "agent.system_prompt_file",
    "tape.dir",
    "memory.ostrel_endpoint",
    "memory.ostrel_token",
    "memory.ostrel_token_file",
    "memory.embedding_api_base",
    "memory.embedding_api_key",
    "memory.dir",
    "memory.daily_backend",
    "memory.daily_outbox_dir",
    "memory.embedding_provider",
    "memory.vector_index_path",
    "memory.relationship_index_path",
    "channels",
    "wechat",
    "tools.workspace_root",
    "tools.permission_policy",
    "tools.confirm_writes",
    "tools.web_search.endpoint",
    "tools.web_search.api_key",
    "tools.mcp.servers",
};

namespace {

// A configuration file: the path it is read from and the path its errors name. A project's
// file is not opened through a link in its place.
struct ConfigFile {
  std::string path;
  std::string shown;
  bool project = false;
};

// The most a configuration file may hold.
constexpr size_t kMaxConfigFileBytes = 1 << 20;

// The file's bytes; nullopt when it does not exist (also when it vanished after the lookup).
// Only a regular file is read, opened without waiting (a FIFO would block, a device never
// end), and no more than kMaxConfigFileBytes of it.
Result<std::optional<std::string>> ReadConfigFile(const ConfigFile& file) {
  auto fail = [&](Error cause) {
    return Fail(Wrap(std::move(cause), "read config " + file.shown));
  };
  auto not_regular = [&] { return fail(Error("open " + file.shown + ": not a regular file")); };
  // Judged before opening: opening some devices has effects of its own.
  struct stat st {};
  const int st_rc = file.project ? ::lstat(file.path.c_str(), &st) : ::stat(file.path.c_str(), &st);
  if (st_rc != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(PathError("open", file.shown, errno));
  }
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (st.st_size > static_cast<off_t>(kMaxConfigFileBytes))
    return fail(Error("config file too large"));
  int fd;
  do {
    fd = ::open(file.path.c_str(),
                O_RDONLY | O_CLOEXEC | O_NONBLOCK | (file.project ? O_NOFOLLOW : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP && file.project) return not_regular();
    return fail(PathError("open", file.shown, errno));
  }
  UniqueFd guard(fd);
  // The entry may have been swapped between the check and the open.
  if (::fstat(fd, &st) != 0) return fail(PathError("stat", file.shown, errno));
  if (!S_ISREG(st.st_mode)) return not_regular();
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(PathError("read", file.shown, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // It may grow while it is read.
    if (data.size() > kMaxConfigFileBytes) return fail(Error("config file too large"));
  }
  return std::optional<std::string>(std::move(data));
}

// The parsed file; nullopt when it does not exist. The reader bounds the nodes it visits, so
// aliases in a hostile project file cannot blow up into a huge tree.
Result<std::optional<YamlNode>> ReadConfigDocument(const ConfigFile& file) {
  Result<std::optional<std::string>> data = ReadConfigFile(file);
  if (!data) return Fail(data.error());
  if (!*data) return std::optional<YamlNode>();
  Result<YamlNode> doc = ParseYaml(**data, YamlLimits{});
  if (!doc) return Fail(Wrap(doc.error(), "parse config " + file.shown));
  return std::optional<YamlNode>(std::move(*doc));
}

bool SectionHasValue(const YamlNode& doc, std::string_view section, std::string_view key) {
  const YamlNode* s = doc.IsMapping() ? doc.Find(section) : nullptr;
  return s != nullptr && s->IsMapping() && s->HasValue(key);
}

// Lays one file over the tree, with the rules the plain decoder leaves to its caller.
Status ApplyOverlay(const YamlNode& doc, Config& tree, const Environment& env) {
  const bool has_policy = SectionHasValue(doc, "tools", "permission_policy");
  const bool has_confirm = SectionHasValue(doc, "tools", "confirm_writes");
  const YamlNode* hooks = doc.IsMapping() ? doc.Find("hooks") : nullptr;
  const bool has_gate = hooks != nullptr && SectionHasValue(*hooks, "builtin", "stop_quality_gate");

  if (Status s = decodeYamlOnto(doc, tree); !s) return s;
  if (!doc.IsMapping()) return Ok();

  if (doc.HasValue("skills")) NormalizeSkillsConfig(tree.skills);
  if (doc.HasValue("appearance")) NormalizeAppearanceConfig(tree.appearance);
  if (doc.HasValue("tools")) {
    ToolsConfig& t = tree.tools;
    if (has_policy) {
      // An invalid policy is no error: it falls back to asking.
      Result<PermissionPolicy> p = ParsePermissionPolicy(t.permission_policy.value);
      t.permission_policy = p ? *p : kPermissionConfirmWrites;
      t.confirm_writes = t.permission_policy == kPermissionConfirmWrites;
    } else if (has_confirm) {
      t.permission_policy = t.confirm_writes ? kPermissionConfirmWrites : kPermissionYolo;
    } else {
      NormalizeToolsConfig(t);
    }
  }
  if (has_gate) {
    std::string& gate = tree.hooks.builtin.stop_quality_gate;
    gate = std::string(text::TrimSpace(gate));
  }
  if (doc.HasValue("trust")) NormalizeTrustConfig(tree.trust, env);
  return Ok();
}

Status mergeFile(Config& tree, const ConfigFile& file, const Environment& env) {
  if (file.path.empty()) return Ok();
  Result<std::optional<YamlNode>> doc = ReadConfigDocument(file);
  if (!doc) return Fail(doc.error());
  if (!*doc) return Ok();
  if (Status s = ApplyOverlay(**doc, tree, env); !s) {
    return Fail(Wrap(s.error(), "parse config " + file.shown));
  }
  return Ok();
}

// The hook commands of a project file's hooks section: blank commands dropped, points left
// without commands dropped.
HookEvents hookCommandsFromOverlay(const YamlNode& hooks_section) {
  HooksConfig h;
  // Already checked by the caller; a failure leaves whatever was read.
  (void)decodeYamlOnto(hooks_section, h);
  HookEvents out;
  for (auto& [point, commands] : h.events) {
    std::vector<HookCommandSpec> kept;
    for (HookCommandSpec& c : commands) {
      if (!text::TrimSpace(c.command).empty()) kept.push_back(std::move(c));
    }
    if (!kept.empty()) out[point] = std::move(kept);
  }
  return out;
}

// Removes the keys an untrusted project may not set, naming each in a warning.
void DropUntrustedKeys(YamlNode& doc) {
  for (std::string_view dotted : kUntrustedProjectKeys) {
    YamlNode* parent = &doc;
    std::string_view rest = dotted;
    size_t dot;
    while (parent != nullptr && (dot = rest.find('.')) != std::string_view::npos) {
      parent = parent->IsMapping() ? parent->Find(rest.substr(0, dot)) : nullptr;
      rest.remove_prefix(dot + 1);
    }
    if (parent == nullptr || !parent->IsMapping() || !parent->HasValue(rest)) continue;
    parent->Erase(rest);
    log::Warn("project config setting ignored until this workspace is trusted globally",
              {{"key", dotted}, {"path", kProjectConfigPath}});
  }
}

bool SameFolder(const std::string& a, const std::string& b) {
  if (CleanPath(a) == CleanPath(b)) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The project file, or nullopt when there is none to read: the current folder is unknown, or
// it is the home folder, whose .orvello/config.yaml is the fallback file.
std::optional<ConfigFile> ProjectFile(const Environment& env) {
  Result<std::string> cwd = env.CurrentDir();
  if (!cwd) return std::nullopt;
  if (Result<std::string> home = env.HomeDir(); home && SameFolder(*cwd, *home)) {
    return std::nullopt;
  }
  return ConfigFile{JoinPath(*cwd, kProjectConfigPath), std::string(kProjectConfigPath), true};
}

Status mergeProjectFile(Config& tree, const Environment& env) {
  std::optional<ConfigFile> file = ProjectFile(env);
  if (!file) return Ok();
  Result<std::optional<YamlNode>> read = ReadConfigDocument(*file);
  if (!read) return Fail(read.error());
  if (!*read) return Ok();
  YamlNode doc = std::move(**read);

  // Wrong types fail the file also in sections that are then ignored.
  Config scratch = tree;
  if (Status s = ApplyOverlay(doc, scratch, env); !s) {
    return Fail(Wrap(s.error(), "parse config " + file->shown));
  }

  // Judged on the trust settings merged so far, so the file cannot trust its own folder.
  const bool trusted = IsProjectTrusted(tree.trust, ".", env);
  if (doc.IsMapping()) {
    HooksConfig& hooks = tree.hooks;
    if (doc.HasValue("trust") && !trusted) {
      hooks.blocked_project_reasons.emplace_back(kProjectTrustIgnoredReason);
      doc.Erase("trust");
    }
    if (doc.HasValue("hooks")) {
      if (trusted) {
        hooks.project_config_trusted = true;
      } else {
        hooks.blocked_project_events = hookCommandsFromOverlay(*doc.Find("hooks"));
        hooks.blocked_project_reasons.emplace_back(kProjectHooksIgnoredReason);
        doc.Erase("hooks");
      }
    }
    if (!trusted) DropUntrustedKeys(doc);
  }
  if (Status s = ApplyOverlay(doc, tree, env); !s) {
    return Fail(Wrap(s.error(), "parse config " + file->shown));
  }
  return Ok();
}

// Normalisation and the catalogue projection, the last steps of a load.
void FinishTree(Config& tree, const Environment& env) {
  NormalizeToolsConfig(tree.tools);
  NormalizeMCPConfig(tree.tools.mcp);
  NormalizeModelConfig(tree.model);
  NormalizeProvidersConfig(tree.providers, tree.model);
  tree.model = ActiveModelFromProviders(tree.providers, tree.model);
  NormalizeSkillsConfig(tree.skills);
  NormalizeAppearanceConfig(tree.appearance);
  ApplyTrustRuntimePolicy(tree, env);
}

Result<bool> FileExists(const std::string& path, std::string_view shown) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(PathError("stat", shown, errno));
}

std::vector<std::string_view> PathParts(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

Result<std::string> globalConfigPath(const Environment& env) {
  Result<std::string> path = DefaultGlobalConfigPath(env);
  if (!path) return path;
  Result<bool> exists = FileExists(*path, *path);
  if (!exists) return Fail(exists.error());
  return *exists ? *path : std::string();
}

Result<std::string> fallbackConfigPath(const Environment& env) {
  Result<std::string> home = env.HomeDir();
  if (!home) return Fail(home.error());
  return JoinPath(*home, ".orvello/config.yaml");
}

bool sameOrWithinPath(std::string_view path, std::string_view root) {
  if (path == root) return true;
  const bool path_abs = path.starts_with('/');
  if (path_abs != root.starts_with('/')) return false;
  const std::string clean_path = CleanPath(path);
  const std::string clean_root = CleanPath(root);
  std::vector<std::string_view> p = PathParts(clean_path);
  std::vector<std::string_view> r = PathParts(clean_root);
  size_t common = 0;
  while (common < p.size() && common < r.size() && p[common] == r[common]) ++common;
  // The way from root to path would climb out of root.
  if (common < r.size()) return false;
  return common == p.size() || p[common] != "..";
}

bool IsProjectTrusted(const TrustConfig& trust, std::string_view path, const Environment& env) {
  Result<std::string> expanded = ExpandPath(path, env);
  if (!expanded || expanded->empty()) return false;
  const std::string target = CleanPath(*expanded);
  for (const std::string& raw : trust.trusted_projects) {
    Result<std::string> root = ExpandPath(text::TrimSpace(raw), env);
    if (!root || root->empty()) continue;
    if (sameOrWithinPath(target, CleanPath(*root))) return true;
  }
  return false;
}

void applyEnv(Config& c, const Environment& env) {
  struct Override {
    std::string_view var;
    std::string* setting;
  };
  const Override overrides[] = {
      {"OPENAI_API_KEY", &c.model.api_key},
      {"OPENAI_BASE_URL", &c.model.api_base},
      {"ORVELLO_WEB_SEARCH_API_KEY", &c.tools.web_search.api_key},
      {"ORVELLO_WEB_SEARCH_ENDPOINT", &c.tools.web_search.endpoint},
      {"ORVELLO_WEB_SEARCH_PROVIDER", &c.tools.web_search.provider},
      {"ORVELLO_OSTREL_ENDPOINT", &c.memory.ostrel_endpoint},
      {"ORVELLO_OSTREL_TOKEN", &c.memory.ostrel_token},
      {"ORVELLO_OSTREL_TOKEN_FILE", &c.memory.ostrel_token_file},
      {"ORVELLO_OSTREL_OUTBOX_DIR", &c.memory.daily_outbox_dir},
  };
  for (const Override& o : overrides) {
    std::optional<std::string> v = env.Getenv(o.var);
    if (v && !v->empty()) *o.setting = std::move(*v);
  }
}

Result<Config> Load(const Environment& env) {
  Config tree = Default();
  Result<std::string> user = globalConfigPath(env);
  if (!user) return Fail(user.error());
  if (!user->empty()) {
    if (Status s = mergeFile(tree, {*user, *user}, env); !s) return Fail(s.error());
  } else if (Result<std::string> fallback = fallbackConfigPath(env); fallback) {
    if (Status s = mergeFile(tree, {*fallback, *fallback}, env); !s) return Fail(s.error());
  }

  // What the user's own file gives, to tell later which values came from elsewhere.
  Config user_tree = tree;

  if (Status s = mergeProjectFile(tree, env); !s) return Fail(s.error());
  applyEnv(tree, env);

  FinishTree(tree, env);
  FinishTree(user_tree, env);
  tree.provenance.data = DiffProvenance(configToYaml(tree), configToYaml(user_tree));
  return tree;
}

Result<bool> AnyConfigFileExists(const Environment& env) {
  Result<std::string> user = globalConfigPath(env);
  if (!user) return Fail(user.error());
  if (!user->empty()) return true;

  Result<std::string> fallback = fallbackConfigPath(env);
  if (!fallback) return Fail(fallback.error());
  Result<bool> exists = FileExists(*fallback, *fallback);
  if (!exists || *exists) return exists;

  std::optional<ConfigFile> project = ProjectFile(env);
  if (!project) return false;
  return FileExists(project->path, project->shown);
}

}  // namespace orvello::config
