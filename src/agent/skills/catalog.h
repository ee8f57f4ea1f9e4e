// The skill catalogue that the runtime builder appends to an agent's system prompt at
// equipping. The texts are built by SkillRegistry (CatalogPrompt, RenderActivation,
// ReadResource; catalog.cpp).
//
//   e.prompt = skills::AppendSkillCatalog(loaded_prompt, registry);
#pragma once

#include <string>
#include <string_view>

#include "agent/skills/registry.h"

namespace orvello::agent::skills {

// The prompt, trimmed, a blank line and the catalogue; the catalogue alone for a blank
// prompt; the prompt unchanged (untrimmed) when there is no catalogue.
std::string AppendSkillCatalog(std::string_view prompt, const SkillRegistry& registry);

}  // namespace orvello::agent::skills
