/*
 * Exposes a skill registry to the model as two tools: one renders a skill's activation text with
 * optional user arguments, the other reads one resource file of a skill. Both tools build their
 * JSON schema from the registry, with "name" limited to the registry's skill names. When run, each
 * checks the context, decodes the JSON arguments into a small struct and turns the registry's
 * result into a tool result. RegisterSkillTools adds the activation tool first and stops at the
 * first failed registration.
 */
#include "agent/skills/skill_tools.h"

#include <memory>

#include "base/json.h"

namespace orvello::agent::skills {

namespace {

struct activateSkillArgs {
  std::string name;
  std::string arguments;
};
void ReadJson(json::ObjectReader& r, activateSkillArgs& out) {
  r.Get("name", out.name);
  r.Get("arguments", out.arguments);
}

struct readSkillResourceArgs {
  std::string name;
  std::string path;
};
void ReadJson(json::ObjectReader& r, readSkillResourceArgs& out) {
  r.Get("name", out.name);
  r.Get("path", out.path);
}

// {"additionalProperties":false,"properties":{<second>,"name":{...}},"required":[...],
// "type":"object"}: keys of every object in alphabetical order, so the second property (which
// sorts before or after "name") is written in its place.
std::string SkillSchema(const SkillRegistry& skills, std::string_view second,
                        std::string_view second_description, bool second_required) {
  // The enum lists the skill names in the order List returns them.
  auto write_name = [&](json::Writer& w) {
    w.Key("name").BeginObject().Key("enum").BeginArray();
    for (const Skill& s : skills.List()) w.String(s.name);
    w.EndArray().Field("type", "string").EndObject();
  };
  auto write_second = [&](json::Writer& w) {
    w.Key(second)
        .BeginObject()
        .Field("description", second_description)
        .Field("type", "string")
        .EndObject();
  };
  json::Writer w;
  w.BeginObject().Field("additionalProperties", false).Key("properties").BeginObject();
  // Plain string comparison picks the order: "arguments" sorts before "name", so it is written
  // first; "path" sorts after, so it follows "name".
  if (second < "name") {
    write_second(w);
    write_name(w);
  } else {
    write_name(w);
    write_second(w);
  }
  // "name" is always required; the second property is added only when second_required is set, so
  // "arguments" stays optional and "path" is required.
  w.EndObject().Key("required").BeginArray();
  w.String("name");
  if (second_required) w.String(second);
  w.EndArray().Field("type", "object").EndObject();
  return w.Take();
}

// On failure the text is empty and the error is carried; on success the text is moved out of the
// result.
tools::RunResult Answer(Result<std::string> text) {
  if (!text) return {.text = "", .error = text.error()};
  return {.text = std::move(*text), .error = std::nullopt};
}

}  // namespace

std::string activateSkillTool::Name() const { return "activate_skill"; }

std::string activateSkillTool::Description() const {
  return "Load the full instructions for a Orvello skill when the current task matches an "
         "available skill.";
}

std::string activateSkillTool::Schema() const {
  return SkillSchema(skills_, "arguments",
                     "Optional user request or details to apply with the skill.", false);
}

tools::RunResult activateSkillTool::Run(const ContextPtr& ctx, std::string_view args) {
  // A null context skips the check; an ended context answers its error before the arguments are
  // decoded.
  if (ctx) {
    if (std::optional<Error> err = ctx->Err()) return {.text = "", .error = *err};
  }
  activateSkillArgs a;
  // A decoding failure becomes the tool's error, and the registry is never consulted.
  if (Status st = tools::DecodeArgs(args, a); !st) return {.text = "", .error = st.error()};
  return Answer(skills_.RenderActivation(a.name, a.arguments));
}

std::string readSkillResourceTool::Name() const { return "read_skill_resource"; }

std::string readSkillResourceTool::Description() const {
  return "Read a references/ or assets/ resource listed by activate_skill for an embedded Orvello "
         "skill.";
}

std::string readSkillResourceTool::Schema() const {
  return SkillSchema(skills_, "path", "Relative resource path under references/ or assets/.", true);
}

tools::RunResult readSkillResourceTool::Run(const ContextPtr& ctx, std::string_view args) {
  if (ctx) {
    if (std::optional<Error> err = ctx->Err()) return {.text = "", .error = *err};
  }
  readSkillResourceArgs a;
  if (Status st = tools::DecodeArgs(args, a); !st) return {.text = "", .error = st.error()};
  return Answer(skills_.ReadResource(a.name, a.path));
}

Status RegisterSkillTools(tools::Registry registry, const SkillRegistry& skills) {
  // A null tool registry or an empty skill set is not an error: Ok is returned and nothing is
  // registered.
  if (registry.IsNull() || skills.Empty()) return Ok();
  // If the first registration fails, its status is returned and the resource tool is never
  // registered.
  if (Status st = registry.Register(std::make_shared<activateSkillTool>(skills)); !st) return st;
  return registry.Register(std::make_shared<readSkillResourceTool>(skills));
}

}  // namespace orvello::agent::skills
