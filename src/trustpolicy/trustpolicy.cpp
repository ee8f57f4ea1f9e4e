#include "trustpolicy/trustpolicy.h"

#include <array>
#include <span>
#include <utility>

#include "base/text.h"
#include "config/load.h"
#include "netpolicy/policy.h"

namespace orvello::trustpolicy {
namespace {

constexpr std::string_view kMessageProjectTrusted =
    "workspace is trusted for project-level overrides";
constexpr std::string_view kMessageProjectNotTrusted = "workspace is not in trust.trusted_projects";
constexpr std::string_view kMessageDefaultEndpoint = "using default public endpoint";
constexpr std::string_view kMessageEndpointLocal =
    "custom endpoint is trusted; local endpoints are allowed";
constexpr std::string_view kMessageEndpoint = "custom endpoint is trusted";
constexpr std::string_view kMessageRemoteBlocked =
    "remote channel approvals are limited to read/plan-safe actions";
constexpr std::string_view kMessageRemoteAllowed =
    "remote approval is allowed for this permission class";

constexpr std::size_t kSummaryMaxBytes = 80;
constexpr std::size_t kSummaryCutBytes = 77;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
// The pattern at the start of the text or right after a space (0x20 only).
bool AtWordStart(std::string_view text, std::string_view pattern) {
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + 1)) {
    if (at == 0 || text[at - 1] == ' ') return true;
  }
  return false;
}

std::string Lowered(std::string_view command) { return text::ToLower(text::TrimSpace(command)); }

types::JsonMap PermissionClassDetails(std::string_view permission_class) {
  return {{std::string(kDetailPermissionClass), json::QuoteString(permission_class)}};
}

std::string Shorten(std::string_view s) {
  if (s.size() <= kSummaryMaxBytes) return std::string(s);
  // Cut at a character boundary so the summary stays valid UTF-8.
  std::string out(text::TruncateBytes(s, kSummaryCutBytes));
  out += "...";
  return out;
}

// ---------------------------------------------------------------------------------------
// Shell words as bash sees them after quote removal, so that quoting cannot hide an option
// from the Linux rules.

struct ShellWord {
  std::string text;
  // The word's final text cannot be read off the command: ANSI-C quoting ($'...') or brace
  // expansion may turn it into any option.
  bool opaque = false;
};

std::vector<ShellWord> SplitShellWords(std::string_view s) {
  std::vector<ShellWord> words;
  ShellWord word;
  bool in_word = false;
  bool brace_open = false;
  bool brace_list = false;
  auto finish = [&] {
    if (in_word) words.push_back(std::move(word));
    word = ShellWord{};
    in_word = false;
    brace_open = false;
    brace_list = false;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      finish();
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 < s.size()) word.text += s[i + 1];
      i += 2;
      continue;
    }
    if (c == '$' && i + 1 < s.size() && (s[i + 1] == '\'' || s[i + 1] == '"')) {
      if (s[i + 1] == '\'') word.opaque = true;
      ++i;
      continue;  // the quote itself is handled next
    }
    if (c == '\'') {
      std::size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) end = s.size();
      word.text.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size() &&
            (s[i + 1] == '$' || s[i + 1] == '`' || s[i + 1] == '"' || s[i + 1] == '\\')) {
          word.text += s[i + 1];
          i += 2;
          continue;
        }
        word.text += s[i++];
      }
      ++i;  // the closing quote
      continue;
    }
    if (c == '{') brace_open = true;
    if (brace_open && (c == ',' || (c == '.' && i + 1 < s.size() && s[i + 1] == '.'))) {
      brace_list = true;
    }
    if (c == '}' && brace_list) word.opaque = true;
    word.text += c;
    ++i;
  }
  finish();
  return words;
}

// A long option `word` ("--name" or "--name=value") naming `full`, abbreviated to no fewer
// than `min_len` characters as getopt-style parsers accept.
bool IsLongOption(std::string_view word, std::string_view full, std::size_t min_len) {
  if (!word.starts_with("--")) return false;
  std::string_view name = word.substr(2);
  name = name.substr(0, name.find('='));
  return name.size() >= min_len && name.size() <= full.size() && full.starts_with(name);
}

bool FindRunsOrWrites(std::span<const ShellWord> args) {
  for (const ShellWord& w : args) {
    std::string option = text::ToLower(w.text);
    if (option == "-delete" || option == "-exec" || option == "-execdir" || option == "-ok" ||
        option == "-okdir" || option.starts_with("-fprint") || option == "-fls") {
      return true;
    }
  }
  return false;
}

bool SedEditsInPlace(std::span<const ShellWord> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i].text;
    if (w == "--") return false;
    if (w.starts_with("--")) {
      if (IsLongOption(w, "in-place", 1)) return true;
      // Long options whose value may stand in the next word.
      if (w.find('=') == std::string_view::npos &&
          (IsLongOption(w, "expression", 1) || IsLongOption(w, "file", 2) ||
           IsLongOption(w, "line-length", 1))) {
        ++i;
      }
      continue;
    }
    if (w.size() < 2 || w[0] != '-') continue;
    for (std::size_t j = 1; j < w.size(); ++j) {
      char opt = w[j];
      if (opt == 'i') return true;
      if (opt == 'e' || opt == 'f' || opt == 'l') {
        if (j + 1 == w.size()) ++i;  // the value is the next word
        break;
      }
    }
  }
  return false;
}

bool RgRunsPreprocessor(std::span<const ShellWord> args) {
  for (const ShellWord& w : args) {
    if (w.text == "--") return false;
    std::string option = text::ToLower(w.text);
    if (option == "--pre" || option.starts_with("--pre=")) return true;
  }
  return false;
}

// git branch options that force a delete, move or copy over an existing branch.
bool GitBranchForces(std::span<const ShellWord> args) {
  for (const ShellWord& w : args) {
    std::string_view option = w.text;
    if (option == "--") return false;
    if (option.starts_with("--")) {
      if (IsLongOption(option, "force", 4)) return true;
      continue;
    }
    if (option.size() < 2 || option[0] != '-') continue;
    for (std::size_t j = 1; j < option.size(); ++j) {
      char opt = option[j];
      if (opt == 'D' || opt == 'M' || opt == 'C' || opt == 'f') return true;
      if (opt == 'u') break;  // the rest is the upstream's name
    }
  }
  return false;
}

bool GitWritesOutput(std::span<const ShellWord> args) {
  for (const ShellWord& w : args) {
    if (w.text == "--") return false;
    std::string option = text::ToLower(w.text);
    if (option == "--output" || option.starts_with("--output=")) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// JSON

void WriteJson(json::Writer& w, const Decision& v) {
  w.BeginObject();
  w.Field("area", v.area);
  w.FieldOmitEmpty("target", v.target);
  w.Field("state", v.state);
  w.Field("allowed", v.allowed);
  w.FieldOmitEmpty("reason_code", v.reason_code);
  w.FieldOmitEmpty("message", v.message);
  if (!v.details.empty()) {
    w.Key("details");
    types::WriteJsonMap(w, v.details);
  }
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, Decision& out) {
  r.Get("area", out.area);
  r.Get("target", out.target);
  r.Get("state", out.state);
  r.Get("allowed", out.allowed);
  r.Get("reason_code", out.reason_code);
  r.Get("message", out.message);
  types::ReadJsonMap(r, "details", out.details);
}

void WriteJson(json::Writer& w, const Snapshot& v) {
  w.BeginObject();
  w.Field("overall", v.overall);
  types::WriteRecordsOrNull(w, "decisions", v.decisions);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, Snapshot& out) {
  r.Get("overall", out.overall);
  types::ReadRecords(r, "decisions", out.decisions);
}

// ---------------------------------------------------------------------------------------
// Decisions

Decision EvaluateProjectTrust(const config::TrustConfig& trust, std::string_view folder,
                              const config::Environment& env) {
  Decision d;
  d.area = kAreaProject;
  d.target = folder;
  if (config::IsProjectTrusted(trust, folder, env)) {
    d.state = kStateAllowed;
    d.allowed = true;
    d.message = kMessageProjectTrusted;
  } else {
    d.state = kStateDenied;
    d.reason_code = kReasonProjectNotTrusted;
    d.message = kMessageProjectNotTrusted;
  }
  return d;
}

Decision EvaluateNetworkEndpoint(std::string_view address, bool allow_local_endpoints,
                                 std::string_view area) {
  Decision d;
  d.area = area;
  std::string_view trimmed = text::TrimSpace(address);
  if (trimmed.empty()) {
    d.state = kStateAllowed;
    d.allowed = true;
    d.message = kMessageDefaultEndpoint;
    return d;
  }
  d.target = trimmed;
  if (auto checked = netpolicy::ValidateHTTPURL(trimmed, allow_local_endpoints); !checked) {
    d.state = kStateDenied;
    d.reason_code = kReasonEndpointUntrusted;
    d.message = checked.error().Message();
    return d;
  }
  d.allowed = true;
  if (allow_local_endpoints) {
    d.state = kStateCaution;
    d.message = kMessageEndpointLocal;
  } else {
    d.state = kStateAllowed;
    d.message = kMessageEndpoint;
  }
  return d;
}

Decision EvaluateRemoteApproval(const channel::ConfirmRequest& request) {
  Decision d;
  d.area = kAreaRemoteChannel;
  d.target = request.tool_name;
  d.details = PermissionClassDetails(request.permission_class);
  std::string_view cls = text::TrimSpace(request.permission_class);
  if (cls == tools::kPermissionDestructive || cls == tools::kPermissionShellWrite ||
      cls == tools::kPermissionWriteWorkspace || cls == tools::kPermissionSharedState) {
    d.state = kStateDenied;
    d.reason_code = kReasonRemoteWriteBlocked;
    d.message = kMessageRemoteBlocked;
  } else {
    d.state = kStateAllowed;
    d.allowed = true;
    d.message = kMessageRemoteAllowed;
  }
  return d;
}

ShellDecision EvaluateShell(std::string_view command, std::string_view cwd) {
  ShellDecision out;
  out.permission_class = shellCommandClass(command);
  out.summary = shellCommandSummary(command, cwd);
  out.reason = shellPermissionReason(command, cwd);
  out.confirm = tools::NeedsConfirmation(out.permission_class);

  const std::string& cls = out.permission_class;
  Decision& d = out.decision;
  d.area = kAreaShell;
  d.target = out.summary;
  d.state = (cls == tools::kPermissionDestructive || cls == tools::kPermissionShellWrite ||
             cls == tools::kPermissionSharedState)
                ? kStateCaution
                : kStateAllowed;
  d.allowed = true;
  d.message = out.reason;
  d.details = PermissionClassDetails(cls);
  return out;
}

Snapshot NewSnapshot(std::vector<Decision> decisions) {
  Snapshot s;
  s.overall = kStateAllowed;
  bool denied = false;
  bool seen_allowed = false;
  for (const Decision& d : decisions) {
    if (d.state == kStateDenied) {
      s.overall = kStateDenied;
      denied = true;
      break;
    }
    if (d.state == kStateCaution) {
      s.overall = kStateCaution;
    } else if (d.state == kStateAllowed) {
      seen_allowed = true;
    }
  }
  // Nothing positively allowed (no decisions at all included) is not a clean bill.
  if (!denied && !seen_allowed && s.overall == kStateAllowed) s.overall = kStateCaution;
  s.decisions = std::move(decisions);
  return s;
}

// ---------------------------------------------------------------------------------------
// Shell commands

tools::PermissionClass classifyShellCommand(std::string_view command) {
  const std::string text = Lowered(command);
  if (text.empty()) return std::string(tools::kPermissionShellRead);

  static constexpr std::array<std::string_view, 7> kDestructive = {
      "rm ", "rm -", "git reset", "git clean", "git checkout --", "git restore", "drop table"};
  for (std::string_view pattern : kDestructive) {
    if (AtWordStart(text, pattern)) return std::string(tools::kPermissionDestructive);
  }

  static constexpr std::array<std::string_view, 6> kSharedState = {
      "git push", "gh pr", "gh issue", "deploy", "kubectl apply", "terraform apply"};
  for (std::string_view pattern : kSharedState) {
    if (AtWordStart(text, pattern)) return std::string(tools::kPermissionSharedState);
  }

  if (hasHighRiskShellSyntax(text) || Contains(text, "sed -i") || Contains(text, " apply_patch") ||
      Contains(text, " gofmt") || AtWordStart(text, "npm run build") ||
      AtWordStart(text, "go test") || AtWordStart(text, "cargo test")) {
    return std::string(tools::kPermissionShellWrite);
  }

  const std::vector<std::string_view> words = text::Fields(text);
  if (words.empty()) return std::string(tools::kPermissionShellRead);
  const std::string_view first = words.front();
  const std::string_view second = words.size() > 1 ? words[1] : std::string_view();
  if (first == "ls" || first == "rg" || first == "wc" || first == "cat" || first == "pwd" ||
      first == "find" || first == "grep" || first == "head" || first == "tail") {
    return std::string(tools::kPermissionShellRead);
  }
  if (first == "sed") {
    return std::string(second == "-n" ? tools::kPermissionShellRead : tools::kPermissionShellWrite);
  }
  if (first == "git") {
    if (words.size() == 1 || second == "log" || second == "diff" || second == "show" ||
        second == "branch" || second == "status" || second == "rev-parse") {
      return std::string(tools::kPermissionShellRead);
    }
    return std::string(tools::kPermissionShellWrite);
  }
  if (first == "npm" || first == "pnpm" || first == "yarn") {
    return std::string(second == "install" ? tools::kPermissionNetwork
                                           : tools::kPermissionShellWrite);
  }
  return std::string(tools::kPermissionShellWrite);
}

bool linuxCommandWrites(std::string_view command) {
  const std::vector<ShellWord> words = SplitShellWords(text::TrimSpace(command));
  if (words.empty()) return false;
  const std::string first = text::ToLower(words[0].text);
  const bool covered = first == "find" || first == "sed" || first == "rg" || first == "git" ||
                       first == "npm" || first == "pnpm" || first == "yarn";
  if (!covered) return false;
  for (const ShellWord& w : words) {
    if (w.opaque) return true;
  }
  const std::span<const ShellWord> args(words.begin() + 1, words.end());
  if (first == "find") return FindRunsOrWrites(args);
  if (first == "sed") return SedEditsInPlace(args);
  if (first == "rg") return RgRunsPreprocessor(args);
  if (first == "git") {
    if (GitWritesOutput(args)) return true;
    return !args.empty() && text::ToLower(args[0].text) == "branch" &&
           GitBranchForces(args.subspan(1));
  }
  // Package managers run the packages' install scripts.
  if (args.empty()) return false;
  const std::string sub = text::ToLower(args[0].text);
  return sub == "install" || sub == "ci" || sub == "add";
}

tools::PermissionClass shellCommandClass(std::string_view command) {
  tools::PermissionClass cls = classifyShellCommand(command);
  if ((cls == tools::kPermissionShellRead || cls == tools::kPermissionNetwork) &&
      linuxCommandWrites(command)) {
    return std::string(tools::kPermissionShellWrite);
  }
  return cls;
}

bool hasHighRiskShellSyntax(std::string_view command) {
  const std::string text = Lowered(command);
  if (text.empty()) return false;
  if (text.find_first_of("\n\r`><|;&") != std::string::npos) return true;
  if (Contains(text, "$(") || Contains(text, "${")) return true;
  static constexpr std::array<std::string_view, 4> kSpaced = {"eval ", "alias ", "function ",
                                                              "source "};
  for (std::string_view word : kSpaced) {
    if (AtWordStart(text, word)) return true;
  }
  static constexpr std::array<std::string_view, 3> kInline = {"bash -c", "sh -c", "zsh -c"};
  for (std::string_view pattern : kInline) {
    if (AtWordStart(text, pattern)) return true;
  }
  return StartsWith(text, ". ");
}

std::string shellCommandSummary(std::string_view command, std::string_view cwd) {
  std::string summary = Shorten(text::TrimSpace(command));
  std::string_view folder = text::TrimSpace(cwd);
  if (!folder.empty()) {
    summary += " (cwd: ";
    summary += Shorten(folder);
    summary += ")";
  }
  return summary;
}

std::string shellPermissionReason(std::string_view command, std::string_view cwd) {
  std::string reason = "run shell command";
  std::string_view folder = text::TrimSpace(cwd);
  if (!folder.empty()) {
    reason += " in cwd ";
    reason += folder;
  }
  if (hasHighRiskShellSyntax(command)) reason += "; shell syntax requires confirmation";
  reason += "; environment is inherited";
  return reason;
}

}  // namespace orvello::trustpolicy
