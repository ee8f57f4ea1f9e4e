/*
 * Builds the texts that expose skills to the model: a catalogue of every skill id with its
 * description, an activation text that wraps one skill's body, directory and listed resources in
 * skill_content tags, and a guarded read of one listed resource file. Activation and resource
 * reads look the skill up through find and fail with the same not-found error. AppendSkillCatalog
 * joins the catalogue onto a system prompt.
 */
#include "agent/skills/catalog.h"

#include "base/path.h"
#include "base/text.h"

namespace orvello::agent::skills {

namespace {

constexpr std::string_view kCatalogHeader = "Available Orvello skills:\n";
constexpr std::string_view kCatalogTail =
    "\nWhen the user's task matches a skill, call activate_skill with the skill name before "
    "proceeding. Use read_skill_resource only for files listed by activate_skill.";

Error NotFound(std::string_view name) { return Error("skill not found: " + std::string(name)); }

std::string renderSkillContent(const Skill& skill) {
  std::string out = "<skill_content name=\"" + skill.name + "\">\n";
  out += skill.body;
  out += "\n\nSkill directory: ";
  if (!skill.path.empty()) {
    out += skill.path;
  } else if (skill.builtin) {
    out += "builtin://" + skill.name;
  } else {
    out += skill.dir;
  }
  out += "\nRelative paths in this skill are relative to the skill directory.";
  // With no resources the whole block is left out, so the text goes straight from the
  // relative-paths line to the closing tag.
  if (!skill.resources.empty()) {
    out += "\n<skill_resources>\n";
    for (const SkillResource& r : skill.resources) out += "  <file>" + r.path + "</file>\n";
    out += "</skill_resources>";
  }
  out += "\n</skill_content>";
  return out;
}

}  // namespace

std::string SkillRegistry::CatalogPrompt() const {
  if (Empty()) return "";
  std::string out(kCatalogHeader);
  for (const auto& [id, skill] : state_->skills) out += "- " + id + ": " + skill.description + "\n";
  out += kCatalogTail;
  return std::string(text::TrimSpace(out));
}

Result<std::string> SkillRegistry::RenderActivation(std::string_view name,
                                                    std::string_view request) const {
  const Skill* skill = find(name);
  if (skill == nullptr) return Fail(NotFound(name));
  std::string out = "Use the following Orvello skill for this turn.\n\n";
  out += renderSkillContent(*skill);
  // A blank or all-space request adds no User request section.
  if (std::string_view req = text::TrimSpace(request); !req.empty()) {
    out += "\n\nUser request:\n";
    out += req;
  }
  return out;
}

Result<std::string> SkillRegistry::ReadResource(std::string_view name,
                                                std::string_view resource_path) const {
  const Skill* skill = find(name);
  if (skill == nullptr) return Fail(NotFound(name));
  // Backslashes become slashes before cleaning, so "references\guide.md" resolves like
  // "references/guide.md"; " references/.. " trims and cleans to "." and is refused as missing.
  std::string slashed(resource_path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string p = path::Clean(text::TrimSpace(slashed));
  if (p == ".") return Fail("resource path is required");
  if (p == ".." || p.starts_with("../") || p.starts_with("/")) {
    return Fail("invalid resource path: " + p);
  }
  // "references/" cleans to "references", which has no trailing slash and so fails this check.
  if (!p.starts_with("references/") && !p.starts_with("assets/")) {
    return Fail("resource path must be under references/ or assets/: " + p);
  }
  bool listed = false;
  // Only paths recorded when the skill was loaded pass, so a file added to the folder later reads
  // as not found.
  for (const SkillResource& r : skill->resources) listed = listed || r.path == p;
  if (!listed) return Fail("resource not found: " + p);
  // A skill's own tree takes precedence over the registry's shared one.
  const FileTreePtr& tree = skill->fs ? skill->fs : state_->fs;
  if (!tree) return Fail("resource not found: " + p);
  return tree->ReadFile(path::Join(skill->dir, p), kMaxResourceBytes);
}

std::string AppendSkillCatalog(std::string_view prompt, const SkillRegistry& registry) {
  std::string catalog = registry.CatalogPrompt();
  if (catalog.empty()) return std::string(prompt);
  std::string_view trimmed = text::TrimSpace(prompt);
  if (trimmed.empty()) return catalog;
  return std::string(trimmed) + "\n\n" + catalog;
}

}  // namespace orvello::agent::skills
