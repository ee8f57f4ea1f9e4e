// Skills: named packages of working instructions for the model. A skill is a folder holding
// SKILL.md (a YAML front matter with `name` and `description`, then a Markdown body) and,
// optionally, files at any depth under references/ and assets/; everything else in the folder
// is ignored.
//
// Skills come from three sources, merged by id, later ones winning: the built-in skills carried
// inside the program (its embedded folder "skills"), the user's global folder
// (`skills.global_dir`), and the workspace's ".orvello/skills". The registry that the desktop
// host and the runtime builder use:
//
//   Result<skills::SkillRegistry> reg = skills::NewConfiguredSkillRegistry(
//       workspace, cfg.skills.enabled, cfg.skills.disabled, cfg.skills.global_dir);
//   if (!reg) return Fail(Wrap(reg.error(), "load skills"));
//   for (const skills::Skill& s : reg->List()) ...
//
// A broken skill folder of the global or workspace source (no SKILL.md, a bad front matter, an
// invalid name, no description, a SKILL.md over 1 MiB) does not fail the build: it is logged and
// left out, the source's other skills load, and ListSkillInfo shows it with its error. A source
// that cannot be read at all fails the build.
//
// Error texts: "missing YAML frontmatter", "missing closing YAML frontmatter",
// "read skill %s: %w", "parse skill %s: %w", "skill %s name is invalid",
// "skill %s description is required" (%s: the skill's folder in its tree),
// "skill directory is required", "skill path is not a directory: %s".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/skills/file_tree.h"
#include "base/error.h"

namespace orvello::agent::skills {

inline constexpr std::string_view kSourceBuiltin = "builtin";
inline constexpr std::string_view kSourceGlobal = "global";
inline constexpr std::string_view kSourceWorkspace = "workspace";

// The largest SKILL.md that is read.
inline constexpr int64_t kMaxSkillFileBytes = 1 << 20;

struct SkillResource {
  std::string path;  // relative to the skill folder: "references/..." or "assets/..."
  int64_t size = 0;  // bytes

  friend bool operator==(const SkillResource&, const SkillResource&) = default;
};

struct Skill {
  std::string name;         // the id, normalised by NormalizeSkillID
  std::string description;  // trimmed; never empty
  std::string body;         // the instructions after the front matter, trimmed
  // The folder inside `fs`: "skills/<folder>" built in, "<folder>" on disk, "." for a folder
  // checked on its own by ValidateSkillDirectory.
  std::string dir;
  FileTreePtr fs;                        // where the resources are read from
  std::vector<SkillResource> resources;  // sorted by path
  std::string source;                    // "builtin", "global" or "workspace"
  // Where the user finds the skill: "builtin://<id>", or the source folder joined with `dir`;
  // empty for a skill loaded by LoadSkillRegistry alone.
  std::string path;
  bool builtin = false;
};

// One row of the host's skill list.
struct SkillInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string source;
  std::string path;
  bool enabled = false;
  bool builtin = false;
  std::string last_error;  // set only on a row reporting what failed to load
  int64_t resources_count = 0;

  friend bool operator==(const SkillInfo&, const SkillInfo&) = default;
};

// A registry is a handle: copies share one immutable table. A default-made registry is the
// absent registry, which every operation treats as holding no skill.
//
// Thread safety: complete when its constructor returns and never changed afterwards; any
// number of threads may read it at once.
class SkillRegistry {
 public:
  SkillRegistry() = default;

  bool IsNull() const { return state_ == nullptr; }

  // The skill with exactly this id after trimming (no other normalisation).
  std::optional<Skill> Get(std::string_view id) const;
  // Every skill in ascending id order.
  std::vector<Skill> List() const;
  bool Empty() const { return state_ == nullptr || state_->skills.empty(); }
  // The tree the registry was loaded from (the embedded files for a configured registry).
  FileTreePtr FS() const { return state_ ? state_->fs : nullptr; }

  // The catalogue of the skills for the system prompt; "" without skills.
  std::string CatalogPrompt() const;
  // The text that hands one skill's instructions to the model. Fails with
  // "skill not found: %s" (the name as passed).
  Result<std::string> RenderActivation(std::string_view name, std::string_view request) const;
  // One listed resource file of a skill, whole. Fails with "skill not found: %s",
  // "resource path is required", "invalid resource path: %s",
  // "resource path must be under references/ or assets/: %s", "resource not found: %s" (the
  // cleaned path), or the tree's error (a resource over kMaxResourceBytes among them).
  Result<std::string> ReadResource(std::string_view name, std::string_view resource_path) const;

  // Package-internal: builds a registry from a finished table.
  static SkillRegistry Make(FileTreePtr fs, std::map<std::string, Skill> skills);

 private:
  struct State {
    FileTreePtr fs;
    std::map<std::string, Skill, std::less<>> skills;
  };
  explicit SkillRegistry(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  const Skill* find(std::string_view id) const;

  std::shared_ptr<const State> state_;
};

// The largest resource that ReadResource returns.
inline constexpr int64_t kMaxResourceBytes = 1 << 20;

// The built-in skills, freshly loaded from the embedded files ("builtin", "builtin://<id>").
Result<SkillRegistry> NewBuiltinSkillRegistry();

// The registry of the desktop host and the runtime builder: built-in < global < workspace by
// id, then the disabled ids removed (trimmed, exact match). With skills not enabled, a registry
// without any skill. A blank global folder means "~/.config/orvello/skills"; a missing global or
// workspace folder is no error. Fails when the global folder cannot be expanded or a source
// cannot be read.
Result<SkillRegistry> NewConfiguredSkillRegistry(std::string_view workspace, bool enabled,
                                                 const std::vector<std::string>& disabled,
                                                 std::string_view global_dir);

// Every subfolder of `root` in the tree as one skill (Source, Path and Builtin left empty); a
// later folder whose name normalises to the same id replaces an earlier one. The first folder
// that fails to load fails the whole load.
Result<SkillRegistry> LoadSkillRegistry(FileTreePtr tree, std::string_view root);

// Loads one disk folder as a skill, for an import: source "global", `path` the trimmed path.
Result<Skill> ValidateSkillDirectory(std::string_view path);

// Every skill of every source with its state, sorted by id, then source. Never fails: a source
// that cannot be read is one row keyed by its folder with `last_error`; a broken skill folder
// is one row keyed by that folder's path with `last_error`, beside the source's other skills.
std::vector<SkillInfo> ListSkillInfo(std::string_view workspace, bool enabled,
                                     const std::vector<std::string>& disabled,
                                     std::string_view global_dir);

// The id rule: trimmed and lower-cased; "a"-"z", "0"-"9" and "_" kept; a space, "-", ".", "/"
// or "\" becomes one "-" between kept characters; every other character dropped; "-" trimmed
// from both ends. "Café Notes" gives "caf-notes"; punctuation alone gives "".
std::string NormalizeSkillID(std::string_view text);

// Package-internal steps, exposed for tests.
struct ParsedSkillFile {
  std::string name;
  std::string description;
  std::string body;
};
// Splits SKILL.md ("\r\n" read as "\n") into the raw front-matter values and the trimmed body.
Result<ParsedSkillFile> parseSkillFile(std::string_view text);

}  // namespace orvello::agent::skills
