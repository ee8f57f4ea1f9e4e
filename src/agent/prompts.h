// The agent's system prompt: the built-in persona and plan-mode texts, the project
// instructions of the workspace's AGENT.md, and the removal of the generative-UI parts for
// surfaces that cannot render views.
//
// The runtime builder loads the prompt once per equipping:
//
//   Result<std::string> prompt = agent::LoadSystemPrompt(cfg.get(), workspace);
//   if (!prompt) return prompt.error();   // "read system prompt ...", "read AGENT.md: ..."
//
// The built-in texts are fixed when the program starts; every function here is thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/environment.h"

namespace orvello::config {
struct Config;
}

namespace orvello::agent {

// The persona text, trimmed. Its generative-UI parts stand between the marker lines below.
std::string_view personaPrompt();
// The plan-mode text, trimmed; opens with "You are in Plan Mode.".
std::string_view planModePrompt();
// The built-in instruction for compaction summaries, trimmed.
std::string_view defaultCompactPrompt();

inline constexpr std::string_view kRenderUICapabilityStart = "<!-- render_ui_capability:start -->";
inline constexpr std::string_view kRenderUICapabilityEnd = "<!-- render_ui_capability:end -->";
inline constexpr std::string_view kRenderUISectionStart = "<!-- render_ui_section:start -->";
inline constexpr std::string_view kRenderUISectionEnd = "<!-- render_ui_section:end -->";

// The persona (or the file named by agent.system_prompt_file, "~" expanded against env's
// home folder, a relative path against the current folder), followed by the project
// instructions. Only a regular file is read: a FIFO or device fails at once. Errors:
//   "read system prompt <expanded path>: <cause>", the expansion error, or those of
//   appendProjectInstructions.
Result<std::string> LoadSystemPrompt(const config::Config* cfg, std::string_view workspace,
                                     const config::Environment& env = config::SystemEnvironment());

// The trimmed base; when the workspace is not blank and its AGENT.md holds text, followed by
// a blank line, "Project instructions from AGENT.md:", the priority line, a blank line and the
// trimmed instructions. A missing AGENT.md is no error; any other failure to read it (a
// folder, a FIFO, no permission) is "read AGENT.md: <cause>".
Result<std::string> appendProjectInstructions(std::string_view base, std::string_view workspace);

// The prompt for a surface that cannot render views: the lines of both marked regions (and the
// marker lines) removed; when "render_ui" is still mentioned, the surface-constraint block
// appended. A prompt without markers is returned as it is, with the constraint block when it
// mentions "render_ui". A marker counts only as a line of its own (surrounding white space
// allowed); a start without an end removes the rest of the prompt.
std::string stripRenderUIFromPrompt(std::string_view prompt);

// The trimmed base, a blank line and the trimmed block; the block alone for a blank base; the
// base unchanged for a blank block.
std::string appendEngineeringPrompt(std::string_view base, std::string_view block);

namespace internal {
// The texts as the files hold them (generated).
std::string_view PersonaPromptSource();
std::string_view PlanModePromptSource();
std::string_view CompactPromptSource();

// The whole content of a regular file; anything else fails at once without waiting
// ("open <path>: not a regular file").
Result<std::string> ReadRegularFile(const std::string& path);
}  // namespace internal

}  // namespace orvello::agent
