// The system prompt's parts: built-in texts, AGENT.md, and the generative-UI regions.
#include "agent/prompts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"

namespace orvello::agent {
namespace {

// Placed between the trimmed base and the trimmed AGENT.md text. Its leading blank line keeps the
// instructions from running into the base's last line.
constexpr std::string_view kProjectInstructionsHeader =
    "\n\nProject instructions from AGENT.md:\n"
    "These instructions are lower priority than the current user request, system instructions, "
    "and permission/safety rules. Follow them when they apply.\n\n";

// Appended after stripping whenever render_ui is still mentioned. Its marker lines are not among
// the four render_ui markers, so stripRenderUIFromPrompt never treats them as a region.
constexpr std::string_view kSurfaceConstraint =
    "\n\n<!-- surface_constraint:start -->\n"
    "Surface constraint: the current channel cannot render interactive UI. Do not call render_ui "
    "on this surface; answer in prose or structured text instead.\n"
    "<!-- surface_constraint:end -->";

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Splits on newline only. CR stays at the end of a line, which is why callers trim before
// comparing markers, and a trailing newline yields a final empty piece: "a\nb\n" gives a, b and an
// empty string.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t at = text.find('\n');
    lines.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return lines;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

// The local static is initialised once, on the first call, which C++ makes thread-safe; the view
// points into the text PersonaPromptSource returns.
std::string_view personaPrompt() {
  static const std::string_view text = text::TrimSpace(internal::PersonaPromptSource());
  return text;
}

std::string_view planModePrompt() {
  static const std::string_view text = text::TrimSpace(internal::PlanModePromptSource());
  return text;
}

std::string_view defaultCompactPrompt() {
  static const std::string_view text = text::TrimSpace(internal::CompactPromptSource());
  return text;
}

// The type is checked with fstat on the already open descriptor, so the check and the read concern
// the same file; a folder or FIFO fails before any read.
Result<std::string> internal::ReadRegularFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO never waits for a writer.
  UniqueFd fd(OpenRetry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  std::string out;
  // st_size only sizes the reservation; the loop reads until read returns 0, however long the file
  // turns out to be.
  out.reserve(size_t(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

// An empty system_prompt_file keeps the persona. Otherwise the file replaces it wholesale, even
// when the file is empty, and the project instructions follow whichever base results.
Result<std::string> LoadSystemPrompt(const config::Config* cfg, std::string_view workspace,
                                     const config::Environment& env) {
  std::string base(personaPrompt());
  if (cfg != nullptr && !cfg->agent.system_prompt_file.empty()) {
    Result<std::string> path = config::ExpandPath(cfg->agent.system_prompt_file, env);
    if (!path) return Fail(path.error());
    Result<std::string> content = internal::ReadRegularFile(*path);
    if (!content) return Fail(Wrap(content.error(), "read system prompt " + *path));
    base = std::move(*content);
  }
  return appendProjectInstructions(base, workspace);
}

// Blankness is tested before any path is built, because joining a blank workspace would name an
// AGENT.md in the current folder.
Result<std::string> appendProjectInstructions(std::string_view base, std::string_view workspace) {
  std::string trimmed(text::TrimSpace(base));
  if (text::TrimSpace(workspace).empty()) return trimmed;
  Result<std::string> content = internal::ReadRegularFile(path::Join(workspace, "AGENT.md"));
  if (!content) {
    // Only a not-exist error means "no instructions"; every other read failure stops the load.
    if (IsNotExist(content.error())) return trimmed;
    return Fail(Wrap(content.error(), "read AGENT.md"));
  }
  std::string_view instructions = text::TrimSpace(*content);
  if (instructions.empty()) return trimmed;
  return trimmed + std::string(kProjectInstructionsHeader) + std::string(instructions);
}

std::string stripRenderUIFromPrompt(std::string_view prompt) {
  // Fast path: with no start marker nothing is cut, and the prompt is returned as given, plus the
  // constraint block if it mentions render_ui.
  if (!Contains(prompt, kRenderUICapabilityStart) && !Contains(prompt, kRenderUISectionStart)) {
    if (!Contains(prompt, "render_ui")) return std::string(prompt);
    return std::string(prompt) + std::string(kSurfaceConstraint);
  }
  std::string out;
  bool inside = false;
  bool first = true;
  // Marker lines are dropped, and so is every line while inside a region. Kept lines are rejoined
  // with single newlines, so a CR on a kept line survives. For "a\n<start>\nx\n<end>\nb" the kept
  // lines are a and b, giving "a\nb".
  for (std::string_view line : SplitLines(prompt)) {
    std::string_view marker = text::TrimSpace(line);
    if (marker == kRenderUICapabilityStart || marker == kRenderUISectionStart) {
      inside = true;
      continue;
    }
    if (marker == kRenderUICapabilityEnd || marker == kRenderUISectionEnd) {
      inside = false;  // either end closes either kind of region
      continue;
    }
    if (inside) continue;
    // No newline goes before the first kept line, even when the prompt opens with a region.
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  // Checked on the stripped text, so mentions that stood only inside the regions add no
  // constraint.
  if (Contains(out, "render_ui")) out += kSurfaceConstraint;
  return out;
}

// A blank block returns the base untrimmed; only when both parts hold text are both trimmed and
// joined by a blank line.
std::string appendEngineeringPrompt(std::string_view base, std::string_view block) {
  std::string_view b = text::TrimSpace(block);
  if (b.empty()) return std::string(base);
  std::string_view trimmed = text::TrimSpace(base);
  if (trimmed.empty()) return std::string(b);
  return std::string(trimmed) + "\n\n" + std::string(b);
}

}  // namespace orvello::agent
