// The program's trust questions, each answered with a Decision: may a workspace's own
// configuration apply, may a network endpoint be used, may an action be approved from a remote
// chat channel, and how risky is a shell command. No state; every function reads only its
// arguments (and, for project trust, the home and current folder through `env`).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "channel/channel.h"
#include "config/config.h"
#include "config/environment.h"
#include "tools/permission.h"
#include "types/json_fields.h"

namespace orvello::trustpolicy {

// "allowed", "caution" or "denied"; other texts may arrive from outside and are kept as they are.
using State = std::string;

inline constexpr std::string_view kStateAllowed = "allowed";
inline constexpr std::string_view kStateCaution = "caution";
inline constexpr std::string_view kStateDenied = "denied";

inline constexpr std::string_view kAreaProject = "project";
inline constexpr std::string_view kAreaShell = "shell";
inline constexpr std::string_view kAreaRemoteChannel = "remote_channel";

inline constexpr std::string_view kReasonProjectNotTrusted = "project_not_trusted";
inline constexpr std::string_view kReasonEndpointUntrusted = "endpoint_untrusted";
inline constexpr std::string_view kReasonRemoteWriteBlocked = "remote_write_blocked";

// The one key of Decision::details.
inline constexpr std::string_view kDetailPermissionClass = "permission_class";

struct Decision {
  std::string area;    // what was judged: "project", "shell", "remote_channel", an endpoint area
  std::string target;  // omitted when empty: a folder, an address, a tool name, a command summary
  State state;
  bool allowed = false;     // always written
  std::string reason_code;  // omitted when empty
  std::string message;      // omitted when empty
  types::JsonMap details;   // values are JSON texts; omitted when empty

  friend bool operator==(const Decision&, const Decision&) = default;
};

struct Snapshot {
  State overall;
  std::vector<Decision> decisions;  // written as null when empty

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The answer for one shell command; the shell tool turns it into a PermissionAssessment.
struct ShellDecision {
  Decision decision;
  tools::PermissionClass permission_class;
  bool confirm = false;
  std::string reason;
  std::string summary;

  friend bool operator==(const ShellDecision&, const ShellDecision&) = default;
};

void WriteJson(json::Writer& w, const Decision& v);
void ReadJson(json::ObjectReader& r, Decision& out);
void WriteJson(json::Writer& w, const Snapshot& v);
void ReadJson(json::ObjectReader& r, Snapshot& out);

// Whether `folder` may apply its project-level configuration (trust.trusted_projects).
Decision EvaluateProjectTrust(const config::TrustConfig& trust, std::string_view folder,
                              const config::Environment& env = config::SystemEnvironment());

// Whether `address` may be used as an endpoint of `area` ("provider_endpoint", ...). A blank
// address means the built-in public endpoint. While local endpoints are allowed every custom
// address is only "caution", public ones included.
Decision EvaluateNetworkEndpoint(std::string_view address, bool allow_local_endpoints,
                                 std::string_view area);

// Remote channels may approve only calls that neither write nor destroy nor touch shared state.
Decision EvaluateRemoteApproval(const channel::ConfirmRequest& request);

// Asked, only for a git command that would otherwise stay "shell_read", whether the
// configuration of the repository the command runs in (its own files and what they include,
// not the user's or the system's) sets a key for which gitConfigKeyRunsProgram holds. An
// absent probe answers no.
using GitConfigProbe = std::function<bool()>;

// Classifies a shell command run in `cwd` (blank for the tool's default folder). The command
// is always allowed to run; writing, destructive and shared-state commands are "caution" and
// need confirmation.
ShellDecision EvaluateShell(std::string_view command, std::string_view cwd,
                            const GitConfigProbe& git_config = {});

// The overall state: any "denied" wins, then any "caution"; without any "allowed" decision
// (none at all included) the overall state is "caution".
Snapshot NewSnapshot(std::vector<Decision> decisions);

// Package-internal steps, exposed for the shell tool's tests and ours.
//
// The base classification of a command by its text (written for Windows shells, so it knows
// their command names too).
tools::PermissionClass classifyShellCommand(std::string_view command);
// What the base classification misses on Linux: words the shell may still change ($ outside
// single quotes, unquoted *, ? and [, brace expansions), and reading commands told to change
// or run things: find -delete/-exec/-fprint..., sed -i, sed -f and sed scripts that are not
// print-only (e, w, W, r, R, the s flags e and w), rg --pre, git --output, git branch with a
// branch to create or change, git reading commands in a repository whose configuration runs
// programs (see GitConfigProbe), and package installs, which run package scripts.
bool linuxCommandWrites(std::string_view command, const GitConfigProbe& git_config = {});
// The class the shell check works with: the base class, raised to "shell_write" when the base
// class is "shell_read" or "network" and linuxCommandWrites holds.
tools::PermissionClass shellCommandClass(std::string_view command,
                                         const GitConfigProbe& git_config = {});
// Whether a git configuration key ("section.key" or "section.subsection.key") names a program
// that git runs while it only reads: core.fsmonitor, core.hooksPath, core.pager,
// diff.external, any filter.<driver>.* and diff.<driver>.command or .textconv.
bool gitConfigKeyRunsProgram(std::string_view name);
// Chaining, redirection, substitution, inline scripts and sourcing: syntax that can hide what
// a command really does.
bool hasHighRiskShellSyntax(std::string_view command);
// The trimmed command, cut to at most 80 bytes at a character boundary ("..." marks a cut),
// followed by " (cwd: <folder, cut the same way>)" when cwd is not blank.
std::string shellCommandSummary(std::string_view command, std::string_view cwd);
// "run shell command[ in cwd <cwd>][; shell syntax requires confirmation]; environment is
// inherited".
std::string shellPermissionReason(std::string_view command, std::string_view cwd);

}  // namespace orvello::trustpolicy
