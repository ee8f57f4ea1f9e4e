/*
 * Loads skill folders, either embedded in the program or on disk, into an immutable registry, and
 * builds the rows of the host's skill list. Each folder goes through loadSkill. It reads SKILL.md
 * up to kMaxSkillFileBytes and splits it with parseSkillFile. It turns the name into an id with
 * NormalizeSkillID and lists the files under references/ and assets/. loadFolders runs that over
 * every subfolder of a root. In strict mode it stops at the first failure; otherwise it collects
 * the failures. The configured registry merges the built-in, global and workspace sources by id in
 * that order, then removes the disabled ids. ListSkillInfo runs the same loads but turns each
 * failure into a row instead of failing.
 */
#include "agent/skills/registry.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "agent_skills_builtin/agent_skills_builtin.h"
#include "base/log.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "config/yaml.h"

namespace orvello::agent::skills {

namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The program's built-in skill files, below the folder "skills".
FileTreePtr BuiltinTree() {
  // Built on the first call and then shared by every registry and every ListSkillInfo call.
  static const FileTreePtr tree = EmbeddedTree(BuiltinSkillFiles(), "skills");
  return tree;
}

// ---- SKILL.md ----

// A front-matter value as text: any scalar as written, null as "", anything else an error in
// the YAML reader's wording.
bool FrontmatterText(const config::YamlNode& n, std::string& out, std::vector<std::string>& errs) {
  // A key written with no value reads as null and leaves the field empty.
  if (n.IsNull()) return true;
  if (n.IsScalar()) {
    out = n.text;
    return true;
  }
  errs.push_back("line " + std::to_string(n.line) + ": cannot unmarshal " +
                 std::string(config::YamlTagName(n)) + " into string");
  return false;
}

// Only name and description are read; every other key is ignored. A null or empty document
// succeeds with both fields empty. Errors from both keys are gathered first, so one message can
// list several.
Status DecodeFrontmatter(std::string_view yaml, ParsedSkillFile& out) {
  Result<config::YamlNode> doc = config::ParseYaml(yaml);
  // A YAML syntax error, such as a duplicate key, is passed on in the reader's own words.
  if (!doc) return Fail(doc.error());
  if (doc->IsNull()) return Ok();
  std::vector<std::string> errs;
  // A sequence or scalar at the top level gets one error that names skillFrontmatter, and no key
  // is read.
  if (!doc->IsMapping()) {
    errs.push_back("line " + std::to_string(doc->line) + ": cannot unmarshal " +
                   std::string(config::YamlTagName(*doc)) + " into skillFrontmatter");
  } else {
    if (const config::YamlNode* n = doc->Find("name")) FrontmatterText(*n, out.name, errs);
    if (const config::YamlNode* n = doc->Find("description")) {
      FrontmatterText(*n, out.description, errs);
    }
  }
  if (errs.empty()) return Ok();
  // Each gathered error goes on its own indented line below the header.
  std::string msg = "yaml: unmarshal errors:";
  for (const std::string& e : errs) msg += "\n  " + e;
  return Fail(std::move(msg));
}

// ---- one skill ----

// The last element of a folder path, trailing separators ignored.
std::string LastElement(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // For "a/b/" the loop leaves "a/b" and the result is "b". A lone "/" stays whole because the
  // loop stops at one character. A path without a slash is returned as it is.
  size_t slash = folder.rfind('/');
  return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

// Walks one folder of the tree depth-first. `tree_path` is the path inside the tree, and `rel` is
// the path shown to the user, starting at "references" or "assets". Which entries come back as
// files or folders is up to ReadDir; on disk, links and FIFOs do not appear. The first error stops
// the walk and leaves any earlier entries in `out`.
Status WalkResources(const FileTree& tree, const std::string& tree_path, const std::string& rel,
                     std::vector<SkillResource>& out) {
  Result<std::vector<TreeEntry>> entries = tree.ReadDir(tree_path);
  if (!entries) return Fail(entries.error());
  for (const TreeEntry& e : *entries) {
    std::string child_rel = rel + "/" + e.name;
    if (e.dir) {
      if (Status st = WalkResources(tree, tree_path + "/" + e.name, child_rel, out); !st) {
        return st;
      }
    } else {
      out.push_back({std::move(child_rel), e.size});
    }
  }
  return Ok();
}

Result<std::vector<SkillResource>> listSkillResources(const FileTree& tree,
                                                      const std::string& folder) {
  std::vector<SkillResource> out;
  // Only these two fixed subfolders are walked, so nothing else in the skill folder becomes a
  // resource.
  for (const char* sub : {"references", "assets"}) {
    std::string sub_path = path::Join(folder, sub);
    Result<TreeEntry> info = tree.Stat(sub_path);
    if (!info) {
      if (IsNotExist(info.error())) continue;
      return Fail(info.error());
    }
    if (!info->dir) continue;
    if (Status st = WalkResources(tree, sub_path, sub, out); !st) return Fail(st.error());
  }
  // One sort over the full relative path orders both subfolders together, whatever order the walk
  // used, so "assets/x.png" comes before "references/a.md".
  std::sort(out.begin(), out.end(),
            [](const SkillResource& a, const SkillResource& b) { return a.path < b.path; });
  return out;
}

// fallback_name stands for the folder's own name when the front matter has none.
Result<Skill> loadSkill(const FileTreePtr& tree, const std::string& folder,
                        std::string_view fallback_name) {
  // The tree enforces the size cap. Errors carry the folder's path inside the tree, for example
  // "read skill bad: open <disk path>/SKILL.md: no such file or directory".
  Result<std::string> data = tree->ReadFile(path::Join(folder, "SKILL.md"), kMaxSkillFileBytes);
  if (!data)
    return Fail(WrapText(data.error(), "read skill " + folder + ": " + data.error().Message()));
  Result<ParsedSkillFile> parsed = parseSkillFile(*data);
  if (!parsed) {
    return Fail(
        WrapText(parsed.error(), "parse skill " + folder + ": " + parsed.error().Message()));
  }
  // The front-matter name is used only if it is non-blank after trimming. Otherwise the folder
  // name is used, so folder "Code Review" gets the id "code-review".
  std::string name = Trimmed(parsed->name);
  if (name.empty()) name = std::string(fallback_name);
  std::string id = NormalizeSkillID(name);
  // A name made only of dropped characters, such as "!!", normalises to "". It is refused; there
  // is no fallback to the folder name.
  if (id.empty()) return Fail("skill " + folder + " name is invalid");
  std::string description = Trimmed(parsed->description);
  // The description is checked after the id, so a file that fails both checks reports the name.
  if (description.empty()) return Fail("skill " + folder + " description is required");
  Result<std::vector<SkillResource>> resources = listSkillResources(*tree, folder);
  if (!resources) return Fail(resources.error());
  Skill skill;
  skill.name = std::move(id);
  skill.description = std::move(description);
  skill.body = std::move(parsed->body);
  skill.dir = folder;
  // The skill keeps a shared handle to its tree, so its resources can later be read from the same
  // place.
  skill.fs = tree;
  skill.resources = std::move(*resources);
  return skill;
}

// ---- sources ----

struct folderFailure {
  std::string folder;  // in the tree
  Error err;
};

// Result of one loadFolders pass: the skills keyed by id in ascending order, plus the failed
// folders when the pass is not strict.
struct loadedFolders {
  std::map<std::string, Skill> skills;
  std::vector<folderFailure> failures;
};

// Every subfolder of root as one skill. Strict: the first failing folder fails the load;
// otherwise failing folders are collected and the others still load.
Result<loadedFolders> loadFolders(const FileTreePtr& tree, std::string_view root, bool strict) {
  // If the root cannot be read as a folder, the whole load fails, even when it is not strict.
  Result<std::vector<TreeEntry>> entries = tree->ReadDir(root);
  if (!entries) return Fail(entries.error());
  loadedFolders out;
  for (const TreeEntry& e : *entries) {
    // Plain files under the root, such as notes.txt, are never skills.
    if (!e.dir) continue;
    std::string folder = path::Join(root, e.name);
    Result<Skill> skill = loadSkill(tree, folder, e.name);
    if (!skill) {
      if (strict) return Fail(skill.error());
      out.failures.push_back({std::move(folder), skill.error()});
      continue;
    }
    std::string id = skill->name;
    // When two folders normalise to one id, the one that comes later in ReadDir's order replaces
    // the earlier one. So "my-skill" replaces "my skill".
    out.skills.insert_or_assign(std::move(id), std::move(*skill));
  }
  return out;
}

// stat(2) of a disk path, following links; 0 or the errno.
int StatErrno(const std::string& p, bool& is_dir) {
  struct stat st {};
  // On failure `is_dir` is left untouched, which is why every caller starts it at false.
  if (::stat(p.c_str(), &st) != 0) return errno;
  is_dir = S_ISDIR(st.st_mode);
  return 0;
}

// The skills of a disk source folder; nullopt when the folder does not exist.
Result<std::optional<loadedFolders>> loadDiskSource(const std::string& folder) {
  bool is_dir = false;
  if (int code = StatErrno(folder, is_dir); code != 0) {
    // Only ENOENT means there is no source; any other stat error fails the caller.
    if (code == ENOENT) return std::optional<loadedFolders>();
    return Fail(PathError("stat", folder, code));
  }
  // A plain file at this path passes stat and then fails in ReadDir with "open <path>: not a
  // directory". The load is not strict, so broken skill folders are collected rather than fatal.
  Result<loadedFolders> loaded = loadFolders(DiskTree(folder), ".", /*strict=*/false);
  if (!loaded) return Fail(loaded.error());
  return std::optional<loadedFolders>(std::move(*loaded));
}

Status mergeExternalSkills(std::map<std::string, Skill>& skills, std::string_view folder_in,
                           std::string_view source, bool builtin) {
  // A blank setting means the source is not configured, and the disk is not touched.
  if (Trimmed(folder_in).empty()) return Ok();
  std::string folder(folder_in);
  Result<std::optional<loadedFolders>> loaded = loadDiskSource(folder);
  if (!loaded) return Fail(loaded.error());
  if (!*loaded) return Ok();
  // Each broken folder is logged with its full disk path and left out; the source's other skills
  // still merge.
  for (const folderFailure& f : (*loaded)->failures) {
    log::Warn("skipped broken skill folder",
              {{"source", source}, {"path", path::Join(folder, f.folder)}, {"error", f.err}});
  }
  for (auto& [id, skill] : (*loaded)->skills) {
    skill.source = std::string(source);
    skill.builtin = builtin;
    // `dir` is relative to the disk tree, so joining it gives the full path, such as
    // "<global>/Team Notes".
    skill.path = path::Join(folder, skill.dir);
    // A later source replaces an earlier skill with the same id. Called for global and then
    // workspace, this gives the order built-in < global < workspace.
    skills.insert_or_assign(id, std::move(skill));
  }
  return Ok();
}

void applyDisabledSkills(std::map<std::string, Skill>& skills,
                         const std::vector<std::string>& disabled) {
  // Ids are only trimmed, not normalised or lower-cased, so "Brainstorm" leaves "brainstorm" in
  // place. A blank or unknown id erases nothing.
  for (const std::string& id : disabled) skills.erase(Trimmed(id));
}

// Both NewConfiguredSkillRegistry and ListSkillInfo read their settings through this, so the two
// see the same normalised values.
config::SkillsConfig NormalizedSettings(bool enabled, const std::vector<std::string>& disabled,
                                        std::string_view global_dir) {
  config::SkillsConfig cfg{
      .enabled = enabled, .disabled = disabled, .global_dir = std::string(global_dir)};
  config::NormalizeSkillsConfig(cfg);
  return cfg;
}

}  // namespace

// ---- SkillRegistry ----

SkillRegistry SkillRegistry::Make(FileTreePtr fs, std::map<std::string, Skill> skills) {
  // Each skill moves into the State's map. Its std::less<> comparator lets find look up a
  // string_view without building a string.
  auto state = std::make_shared<State>();
  state->fs = std::move(fs);
  for (auto& [id, skill] : skills) state->skills.emplace(id, std::move(skill));
  return SkillRegistry(std::move(state));
}

const Skill* SkillRegistry::find(std::string_view id) const {
  if (!state_) return nullptr;
  // Only surrounding white space is stripped, so "Code-Review" does not find "code-review".
  auto it = state_->skills.find(text::TrimSpace(id));
  return it == state_->skills.end() ? nullptr : &it->second;
}

std::optional<Skill> SkillRegistry::Get(std::string_view id) const {
  // Returns a copy, which the caller may keep after the registry is gone; the copy holds its own
  // handle to the skill's tree.
  if (const Skill* s = find(id)) return *s;
  return std::nullopt;
}

std::vector<Skill> SkillRegistry::List() const {
  std::vector<Skill> out;
  if (!state_) return out;
  out.reserve(state_->skills.size());
  // Map order gives ascending ids.
  for (const auto& [id, skill] : state_->skills) out.push_back(skill);
  return out;
}

// ---- parsing and ids ----

std::string NormalizeSkillID(std::string_view input) {
  // Lower-casing runs before the filter, so ASCII capitals are kept. Every byte of a non-ASCII
  // character falls through to be dropped, so "ÄBC" gives "bc".
  std::string lower = text::ToLower(text::TrimSpace(input));
  std::string id;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      id += c;
    } else if (c == ' ' || c == '-' || c == '.' || c == '/' || c == '\\') {
      // A separator adds "-" only after a kept character, and only if the last character is not
      // already "-". Runs of separators therefore collapse, so "a -. /b" gives "a-b". A dropped
      // byte between separators does not break the run.
      if (!id.empty() && id.back() != '-') id += '-';
    }
    // Any other byte (other white space, punctuation, every byte of a non-ASCII character) is
    // dropped and changes nothing else.
  }
  // A leading "-" can never be added, but a trailing one remains when a separator ends the input.
  // For example "a-" gives "a". An empty or all-dash id returns "".
  size_t first = id.find_first_not_of('-');
  if (first == std::string::npos) return "";
  size_t last = id.find_last_not_of('-');
  return id.substr(first, last - first + 1);
}

Result<ParsedSkillFile> parseSkillFile(std::string_view input) {
  std::string t;
  t.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // Only a "\r" directly before "\n" is dropped; a lone "\r" stays. From here on, the fences are
    // matched on "\n" alone.
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    t += input[i];
  }
  // The opening fence must be the very first four bytes, so even a leading blank line fails.
  if (!t.starts_with("---\n")) return Fail("missing YAML frontmatter");
  std::string_view rest = std::string_view(t).substr(4);
  // The close is the first "\n---" after the opening, matched only as the start of a line. So
  // "---- tail" also closes, leaving "- tail" in the body. In "---\n---\nbody" no "\n" precedes
  // the second fence, so it is not found. An empty front matter needs a blank line inside the
  // fences.
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return Fail("missing closing YAML frontmatter");
  ParsedSkillFile out;
  if (Status st = DecodeFrontmatter(rest.substr(0, close), out); !st) return Fail(st.error());
  // Skips the four bytes of "\n---"; the rest of that line begins the body.
  std::string_view body = rest.substr(close + 4);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  out.body = Trimmed(body);
  return out;
}

// ---- constructors ----

Result<SkillRegistry> LoadSkillRegistry(FileTreePtr tree, std::string_view root) {
  // Strict: one broken folder fails everything. Source, path and builtin stay unset.
  Result<loadedFolders> loaded = loadFolders(tree, root, /*strict=*/true);
  if (!loaded) return Fail(loaded.error());
  return SkillRegistry::Make(std::move(tree), std::move(loaded->skills));
}

Result<SkillRegistry> NewBuiltinSkillRegistry() {
  FileTreePtr tree = BuiltinTree();
  // The embedded files sit below "skills", so each `dir` is "skills/<folder>".
  Result<loadedFolders> loaded = loadFolders(tree, "skills", /*strict=*/true);
  if (!loaded) return Fail(loaded.error());
  for (auto& [id, skill] : loaded->skills) {
    skill.source = std::string(kSourceBuiltin);
    skill.builtin = true;
    // Built-in skills have no disk path, so the id forms the path that is shown.
    skill.path = "builtin://" + id;
  }
  return SkillRegistry::Make(std::move(tree), std::move(loaded->skills));
}

Result<SkillRegistry> NewConfiguredSkillRegistry(std::string_view workspace, bool enabled,
                                                 const std::vector<std::string>& disabled,
                                                 std::string_view global_dir) {
  config::SkillsConfig cfg = NormalizedSettings(enabled, disabled, global_dir);
  // The built-in registry is loaded even when skills are off. Its tree still becomes the
  // registry's FS, and a broken embedded skill fails this call.
  Result<SkillRegistry> builtin = NewBuiltinSkillRegistry();
  if (!builtin) return Fail(builtin.error());
  // Off gives an existing registry with no skills, not the absent one, so IsNull stays false.
  if (!cfg.enabled) return SkillRegistry::Make(builtin->FS(), {});
  std::map<std::string, Skill> skills;
  for (Skill& s : builtin->List()) skills.emplace(s.name, std::move(s));
  // The expansion runs even for a blank setting, and if it fails the call fails. A missing folder
  // afterwards is fine.
  Result<std::string> global = config::ExpandPath(cfg.global_dir);
  if (!global) return Fail(global.error());
  if (Status st = mergeExternalSkills(skills, *global, kSourceGlobal, false); !st) {
    return Fail(st.error());
  }
  if (!Trimmed(workspace).empty()) {
    // The workspace merges last, so it wins over global and built-in for the same id.
    std::string folder = path::Join(workspace, ".orvello/skills");
    if (Status st = mergeExternalSkills(skills, folder, kSourceWorkspace, false); !st) {
      return Fail(st.error());
    }
  }
  // Disabling runs after every merge, so it removes an id whichever source supplied it.
  applyDisabledSkills(skills, cfg.disabled);
  return SkillRegistry::Make(builtin->FS(), std::move(skills));
}

Result<Skill> ValidateSkillDirectory(std::string_view path_in) {
  // The trimmed path becomes the skill's path, trailing slash included. LastElement ignores that
  // slash when it picks the fallback name.
  std::string p = Trimmed(path_in);
  if (p.empty()) return Fail("skill directory is required");
  bool is_dir = false;
  // Here a missing path is an error, unlike a missing source folder in the configured registry.
  if (int code = StatErrno(p, is_dir); code != 0) return Fail(PathError("stat", p, code));
  if (!is_dir) return Fail("skill path is not a directory: " + p);
  // The folder is opened as its own tree with `dir` ".", so errors read "read skill .: ...".
  Result<Skill> skill = loadSkill(DiskTree(p), ".", LastElement(p));
  if (!skill) return Fail(skill.error());
  skill->source = std::string(kSourceGlobal);
  skill->path = p;
  return skill;
}

std::vector<SkillInfo> ListSkillInfo(std::string_view workspace, bool enabled,
                                     const std::vector<std::string>& disabled,
                                     std::string_view global_dir) {
  config::SkillsConfig cfg = NormalizedSettings(enabled, disabled, global_dir);
  // Blank ids are dropped; the rest must match exactly, as in applyDisabledSkills.
  std::set<std::string, std::less<>> off;
  for (const std::string& id : cfg.disabled) {
    if (std::string t = Trimmed(id); !t.empty()) off.insert(std::move(t));
  }

  struct source {
    std::string_view name;
    std::string folder;  // "" for the built-in skills
    bool builtin;
  };
  // Built-in is always the first source; the others are added only when their folder exists.
  std::vector<source> sources{{kSourceBuiltin, "", true}};
  auto exists = [](const std::string& folder) {
    bool is_dir = false;
    // Any successful stat counts, so a plain file at the path is kept and later becomes an error
    // row. A failed expansion simply leaves the global source out.
    return !folder.empty() && StatErrno(folder, is_dir) == 0;
  };
  if (Result<std::string> global = config::ExpandPath(cfg.global_dir); global && exists(*global)) {
    sources.push_back({kSourceGlobal, *global, false});
  }
  if (!Trimmed(workspace).empty()) {
    std::string folder = path::Join(workspace, ".orvello/skills");
    if (exists(folder)) sources.push_back({kSourceWorkspace, folder, false});
  }

  std::map<std::string, SkillInfo> rows;
  for (const source& src : sources) {
    FileTreePtr tree = src.builtin ? BuiltinTree() : DiskTree(src.folder);
    // Built-in loads strictly, so one broken embedded skill turns that whole source into one error
    // row. Disk sources collect failures folder by folder.
    Result<loadedFolders> loaded = loadFolders(tree, src.builtin ? "skills" : ".", src.builtin);
    if (!loaded) {
      // Error rows are keyed "<source>:<folder>". NormalizeSkillID drops ":", so these keys never
      // collide with a skill's id key. Skills are keyed by id alone, so a later source overwrites
      // an earlier row for the same id.
      rows[std::string(src.name) + ":" + src.folder] = {.id = src.folder,
                                                        .source = std::string(src.name),
                                                        .path = src.folder,
                                                        .builtin = src.builtin,
                                                        .last_error = loaded.error().Message()};
      continue;
    }
    for (const folderFailure& f : loaded->failures) {
      std::string where = path::Join(src.folder, f.folder);
      rows[std::string(src.name) + ":" + where] = {.id = where,
                                                   .source = std::string(src.name),
                                                   .path = where,
                                                   .builtin = src.builtin,
                                                   .last_error = f.err.Message()};
    }
    for (const auto& [id, skill] : loaded->skills) {
      // When skills are off, every row is marked disabled; otherwise a row is disabled only if its
      // exact id is in `off`.
      rows[id] = {.id = id,
                  .name = id,
                  .description = skill.description,
                  .source = std::string(src.name),
                  .path = src.builtin ? "builtin://" + id : path::Join(src.folder, skill.dir),
                  .enabled = cfg.enabled && !off.contains(id),
                  .builtin = src.builtin,
                  .resources_count = static_cast<int64_t>(skill.resources.size())};
    }
  }
  std::vector<SkillInfo> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  // The map is keyed partly by "<source>:<folder>", so its order is not id order and the rows are
  // sorted again by id, then source. Error rows use a folder path as id, so an absolute path such
  // as "/tmp/..." sorts before any letter.
  std::sort(out.begin(), out.end(), [](const SkillInfo& a, const SkillInfo& b) {
    return a.id != b.id ? a.id < b.id : a.source < b.source;
  });
  return out;
}

}  // namespace orvello::agent::skills
