/*
 * Produces trust decisions for four areas (project folders, network endpoints, remote-channel
 * approvals and shell commands) as Decision records with an area, target, state, allowed flag,
 * reason code, message and details. NewSnapshot folds a list of them into a Snapshot whose overall
 * state is the worst one seen. Shell commands are classified in two passes: classifyShellCommand
 * matches lowercased text patterns, then shellCommandClass re-checks the reading and network
 * classes with linuxCommandWrites. That second pass splits the command into words as bash would
 * and inspects the arguments of find, sed, rg, git and package managers. EvaluateShell combines
 * the class with a summary and a reason text.
 */
#include "trustpolicy/trustpolicy.h"

#include <array>
#include <span>
#include <utility>

#include "base/text.h"
#include "config/load.h"
#include "netpolicy/policy.h"

namespace orvello::trustpolicy {
namespace {

// Fixed texts for Decision.message. An endpoint that fails validation carries the validator's own
// message instead.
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

// Summaries longer than 80 bytes become at most 77 bytes plus "...", so a 100-byte command is
// shown as 80 bytes.
constexpr std::size_t kSummaryMaxBytes = 80;
constexpr std::size_t kSummaryCutBytes = 77;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
// The pattern at the start of the text or right after a space (0x20 only).
bool AtWordStart(std::string_view text, std::string_view pattern) {
  // Every occurrence is tried, not just the first. In "alarm rm -f" the "rm " at offset 3 follows
  // 'a' and is skipped, while the one at offset 6 follows a space and matches. A tab before the
  // pattern does not count.
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + 1)) {
    if (at == 0 || text[at - 1] == ' ') return true;
  }
  return false;
}

// Trimming first lets a pattern at position 0 match even after leading blanks. Lowercasing makes
// the pattern checks case-insensitive, so "RM -rf x" matches "rm -".
std::string Lowered(std::string_view command) { return text::ToLower(text::TrimSpace(command)); }

// The class is stored as quoted JSON string text under the permission-class key.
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
  // The word after quote and backslash removal, so -"e"xe'c' becomes -exec.
  std::string text;
  // The shell may change the word before the command sees it: a parameter or ANSI-C quote
  // ($ outside single quotes), a pathname pattern (*, ? or [ unquoted) or a brace expansion
  // ({a,b} or {1..3}) can turn it into any option or into several words.
  bool expands = false;
};

// Splits on space, tab and newline outside quotes. A backslash keeps the next character literally,
// single quotes keep their content verbatim, and double quotes drop a backslash only before $, `,
// " or \. An unterminated quote runs to the end of the text. Operators such as ; or | are not
// split off and stay inside words.
std::vector<ShellWord> SplitShellWords(std::string_view s) {
  std::vector<ShellWord> words;
  ShellWord word;
  bool in_word = false;
  bool brace_open = false;
  bool brace_list = false;
  // Pushes only when something was read, so runs of blanks add no words, but an empty quoted word
  // such as '' still counts and is pushed with empty text.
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
      // A trailing backslash adds nothing; i then passes the end and the loop stops.
      if (i + 1 < s.size()) word.text += s[i + 1];
      i += 2;
      continue;
    }
    if (c == '$') {
      // Parameters, $'...' and $"..." alike.
      word.expands = true;
      // For $' and $" only the $ is skipped. Otherwise the $ falls through and stays in the word
      // text, so "$HOME" keeps its text and is marked as expanding.
      if (i + 1 < s.size() && (s[i + 1] == '\'' || s[i + 1] == '"')) {
        ++i;
        continue;  // the quote itself is handled next
      }
    }
    if (c == '\'') {
      // With no closing quote the rest of the text is taken, and i = end + 1 then ends the loop.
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
        // A $ inside double quotes still expands in bash, while *, ? and [ there do not, so only $
        // is checked.
        if (s[i] == '$') word.expands = true;
        word.text += s[i++];
      }
      ++i;  // the closing quote
      continue;
    }
    // Only unquoted pathname characters reach this check.
    if (c == '*' || c == '?' || c == '[') word.expands = true;
    // A { followed later in the same word by a comma or ".." and then by a } marks expansion, so
    // {a,b} and {1..3} count while find's {} and a lone {a} do not.
    if (c == '{') brace_open = true;
    if (brace_open && (c == ',' || (c == '.' && i + 1 < s.size() && s[i + 1] == '.'))) {
      brace_list = true;
    }
    if (c == '}' && brace_list) word.expands = true;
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
  // The typed name must be a prefix of the full name and at least min_len characters long. With
  // full "in-place" and min 1, "--in=x" matches and "--inplace" does not. "file" is checked with 2
  // because "f" alone also begins "follow-symlinks".
  return name.size() >= min_len && name.size() <= full.size() && full.starts_with(name);
}

// Every word is checked, so a file argument literally named -delete also counts. The -fprint
// prefix covers -fprint0 and -fprintf, and lowercasing catches case variants.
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

// ---------------------------------------------------------------------------------------
// sed scripts. A script counts as print-only when every command in it is understood and none
// of them writes a file (w, W, the s flag w), reads one (r, R) or runs a command (e, the s
// flag e). Anything not understood counts as writing.

class SedScript {
 public:
  // Keeps only a view, so the script text must outlive the parser. Each parser is used once,
  // because i_ never rewinds.
  explicit SedScript(std::string_view s) : s_(s) {}

  // Each round skips separators, reads an optional address, an optional second address after a
  // comma, any number of !, then one command letter. The result is true only when the whole script
  // is consumed this way. An empty or blank script is print-only, and the script 1,5p passes while
  // 1,5w out fails at w.
  bool PrintOnly() {
    for (;;) {
      while (i_ < s_.size() && (IsBlank(s_[i_]) || s_[i_] == '\n' || s_[i_] == ';')) ++i_;
      if (i_ >= s_.size()) return true;
      if (!Address(false)) return false;
      SkipBlanks();
      if (Peek() == ',') {
        ++i_;
        SkipBlanks();
        if (!Address(true)) return false;
      }
      SkipBlanks();
      while (Peek() == '!') {
        ++i_;
        SkipBlanks();
      }
      // An address with no command after it is refused.
      if (i_ >= s_.size()) return false;
      if (!Command(s_[i_++])) return false;
    }
  }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // '\0' stands for the end of the script, which EndOfCommand accepts.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void SkipBlanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }
  void SkipDigits() {
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
  }
  // What may follow a command: blanks, then the end, a line break, ";", "}" or a comment.
  bool EndOfCommand() {
    SkipBlanks();
    char c = Peek();
    // The terminator is not consumed: PrintOnly's loop skips ; and line breaks, then reads } as a
    // command and # as a comment.
    return c == '\0' || c == '\n' || c == ';' || c == '}' || c == '#';
  }
  // The text up to the next unescaped `delim`, which is consumed.
  bool Delimited(char delim) {
    while (i_ < s_.size() && s_[i_] != delim) {
      if (s_[i_] == '\n') return false;
      // A backslash skips the next character, so an escaped delimiter does not end the text. A
      // backslash at the very end moves i_ past the size, and the next check fails.
      i_ += s_[i_] == '\\' ? 2 : 1;
    }
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  bool Regex() {
    char delim = s_[i_++];
    if (delim == '\\') {
      if (i_ >= s_.size()) return false;
      delim = s_[i_++];
    }
    if (delim == '\n' || delim == '\\') return false;
    if (!Delimited(delim)) return false;
    while (Peek() == 'I' || Peek() == 'M') ++i_;
    return true;
  }
  // An optional address; the second one of a range may also be +N or ~N.
  bool Address(bool second) {
    // Accepted forms include 5, 0~2, $ and /re/, and for the second address also +3 or ~4. A
    // missing first address is fine, but a comma must be followed by an address, so 1,p is
    // refused.
    char c = Peek();
    if (IsDigit(c)) {
      SkipDigits();
      if (Peek() == '~') {
        ++i_;
        SkipDigits();
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '/' || c == '\\') return Regex();
    if (second && (c == '+' || c == '~')) {
      ++i_;
      SkipDigits();
      return true;
    }
    return !second;
  }
  // A label of b, t, T or ":": it ends at a blank, a line break or ";".
  bool Label() {
    SkipBlanks();
    while (i_ < s_.size() && !IsBlank(s_[i_]) && s_[i_] != '\n' && s_[i_] != ';') ++i_;
    return EndOfCommand();
  }
  // The text of a, i and c runs to the end of the line; a backslash carries it over.
  void Text() {
    while (i_ < s_.size() && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
  }
  // Reads the pattern and the replacement with one delimiter, then the flags g, p, i, I, m, M and
  // digits. s/a/b/gw out stops at w, fails EndOfCommand and counts as writing, and so does
  // s/a/b/e.
  bool Substitute() {
    if (i_ >= s_.size()) return false;
    char delim = s_[i_++];
    if (delim == '\n' || delim == '\\') return false;
    if (!Delimited(delim) || !Delimited(delim)) return false;
    for (;;) {
      char f = Peek();
      if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || IsDigit(f)) {
        ++i_;
        continue;
      }
      return EndOfCommand();  // e and w (and anything unknown) are refused here
    }
  }
  bool Command(char c) {
    switch (c) {
      // The block's commands follow in the same stream and pass the same checks, so nesting needs
      // no tracking and braces are not balanced.
      case '{':
        return true;
      case '}':
        return EndOfCommand();
      case '#':
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        return true;
      case ':':
      case 'b':
      case 't':
      case 'T':
        return Label();
      case 'a':
      case 'i':
      case 'c':
        Text();
        return true;
      case 's':
        return Substitute();
      case 'y':
        // y takes two delimited parts with one delimiter and nothing after them.
        if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\\') return false;
        {
          char delim = s_[i_++];
          if (!Delimited(delim) || !Delimited(delim)) return false;
        }
        return EndOfCommand();
      // These commands take an optional number (a line length or an exit code).
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        SkipBlanks();
        SkipDigits();
        return EndOfCommand();
      // v takes an optional version argument, read the same way as a label.
      case 'v':
        return Label();
      case '=':
      case 'd':
      case 'D':
      case 'F':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
        return EndOfCommand();
      default:  // e, r, R, w, W and whatever is not understood
        return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// sed options that take no value, as getopt-style parsers accept them abbreviated.
constexpr std::array<std::string_view, 14> kSedLongFlags = {
    "binary", "debug",      "follow-symlinks", "help",           "null-data",
    "posix",  "quiet",      "regexp-extended", "sandbox",        "separate",
    "silent", "unbuffered", "version",         "zero-terminated"};

// Whether a sed run may change or run something: in-place editing, a script read from a
// file, or a script that is not print-only. Options may stand anywhere; without -e the first
// operand is the script.
bool SedWritesOrRuns(std::span<const ShellWord> args) {
  // Several -e scripts are joined with line breaks, since sed treats each -e as its own line.
  std::string script;
  bool script_given = false;
  auto add_script = [&](std::string_view s) {
    if (script_given) script += '\n';
    script.append(s);
    script_given = true;
  };
  std::vector<std::string_view> operands;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i].text;
    // A lone "-" and every word after "--" are operands.
    if (options_end || w.size() < 2 || w[0] != '-') {
      operands.push_back(w);
      continue;
    }
    if (w == "--") {
      options_end = true;
      continue;
    }
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      const bool attached = eq != std::string_view::npos;
      // In-place editing or a script file counts as writing outright, wherever the option stands.
      if (IsLongOption(w, "in-place", 1) || IsLongOption(w, "file", 2)) return true;
      if (IsLongOption(w, "expression", 1)) {
        // With no following word, nothing is added and script_given stays false.
        if (attached) {
          add_script(w.substr(eq + 1));
        } else if (i + 1 < args.size()) {
          add_script(args[++i].text);
        }
        continue;
      }
      if (IsLongOption(w, "line-length", 1)) {
        // --line-length takes a number; when it is not attached, the next word is skipped.
        if (!attached) ++i;
        continue;
      }
      bool known = false;
      for (std::string_view flag : kSedLongFlags) known = known || IsLongOption(w, flag, 1);
      // An unknown long option, or a known flag given a value such as --quiet=1, counts as
      // writing.
      if (!known || attached) return true;
      continue;
    }
    // Short clusters such as -ne p: n is a flag and e takes the rest of the word or the next word.
    // The break ends the cluster because the rest was a value. -ni fails at i.
    for (std::size_t j = 1; j < w.size(); ++j) {
      char opt = w[j];
      if (opt == 'i' || opt == 'f') return true;
      if (opt == 'e' || opt == 'l') {
        std::string_view value = w.substr(j + 1);
        if (value.empty() && i + 1 < args.size()) value = args[++i].text;
        if (opt == 'e') add_script(value);
        break;
      }
      // Any other letter is unknown and counts as writing.
      if (opt != 'n' && opt != 'r' && opt != 'E' && opt != 's' && opt != 'u' && opt != 'z' &&
          opt != 'b') {
        return true;
      }
    }
  }
  // Without -e, sed -n 1,5p file has the operands 1,5p and file and uses 1,5p as the script. With
  // no script at all, the empty text is print-only, so the run counts as reading.
  if (!script_given && !operands.empty()) add_script(operands.front());
  return !SedScript(script).PrintOnly();
}

// --pre runs a program on each searched file. Words after "--" are patterns or paths, so the scan
// stops there. --pre-glob does not match, because only the exact word or a --pre= prefix counts.
bool RgRunsPreprocessor(std::span<const ShellWord> args) {
  for (const ShellWord& w : args) {
    if (w.text == "--") return false;
    std::string option = text::ToLower(w.text);
    if (option == "--pre" || option.starts_with("--pre=")) return true;
  }
  return false;
}

// Whether a git branch run changes a branch. Listing stays reading: no operand, or operands
// that are patterns (--list, or a filter such as --contains that implies listing); any other
// operand names a branch to create, and any option not known to only list changes something
// (-d, -m, -c, -u, --set-upstream-to, ...).
bool GitBranchWrites(std::span<const ShellWord> args) {
  // Long options that only list, and whether their value may stand in the next word.
  struct ListOption {
    std::string_view name;
    bool lists;       // operands are patterns
    bool next_value;  // takes a value from the next word when not attached
  };
  // Long names must match exactly, without abbreviation. Any long option missing here counts as
  // changing a branch.
  static constexpr std::array<ListOption, 19> kListOptions = {{
      {"list", true, false},         {"all", true, false},           {"remotes", true, false},
      {"contains", true, true},      {"no-contains", true, true},    {"merged", true, true},
      {"no-merged", true, true},     {"points-at", true, true},      {"verbose", false, false},
      {"quiet", false, false},       {"show-current", false, false}, {"sort", false, true},
      {"format", false, true},       {"color", false, false},        {"no-color", false, false},
      {"column", false, false},      {"no-column", false, false},    {"abbrev", false, false},
      {"ignore-case", false, false},
  }};
  bool listing = false;
  bool operands = false;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i].text;
    // Any non-option word, a lone "-" and everything after "--" count as operands.
    if (options_end || w.size() < 2 || w[0] != '-') {
      operands = true;
      continue;
    }
    if (w == "--") {
      options_end = true;
      continue;
    }
    if (w.starts_with("--")) {
      // The name is the text between "--" and any "=".
      std::string_view name = w.substr(
          2, w.find('=') == std::string_view::npos ? std::string_view::npos : w.find('=') - 2);
      const ListOption* found = nullptr;
      for (const ListOption& o : kListOptions) {
        if (o.name == name) found = &o;
      }
      if (found == nullptr) return true;
      listing = listing || found->lists;
      // A value in the next word is taken only when it does not start with '-', so --contains HEAD
      // does not leave HEAD behind as an operand.
      if (found->next_value && w.find('=') == std::string_view::npos && i + 1 < args.size() &&
          !args[i + 1].text.starts_with('-')) {
        ++i;
      }
      continue;
    }
    // The short letters l, a and r list, and v, q and i only shape the output. Any other letter,
    // such as d, m, c or u, changes something.
    for (std::size_t j = 1; j < w.size(); ++j) {
      char opt = w[j];
      if (opt == 'l' || opt == 'a' || opt == 'r') {
        listing = true;
      } else if (opt != 'v' && opt != 'q' && opt != 'i') {
        return true;
      }
    }
  }
  // git branch gives false and git branch feature gives true. git branch -l 'feat*' gives false
  // because its operand is a pattern.
  return operands && !listing;
}

// --output makes git write to the named file. The scan stops at "--" because later words are
// paths.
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
  // area, state and allowed are always written. target, reason_code and message are written only
  // when non-empty, and details only when the map has entries.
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

// Keys mirror WriteJson, and details go through the same JsonMap helpers.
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
  // allowed is set only on the trusted path; the denied path fills reason_code instead.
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
  // area comes from the caller, so the decision is filed under whatever area the caller names.
  d.area = area;
  std::string_view trimmed = text::TrimSpace(address);
  // A blank address means the default public endpoint and is allowed without validation; its
  // target stays empty.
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
    // The message is the validator's error text, so it varies with the failure.
    d.message = checked.error().Message();
    return d;
  }
  d.allowed = true;
  // Allowing local endpoints keeps allowed true but reports the caution state instead of allowed.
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
  // Details keep the class as sent. Only the comparison below uses the trimmed text, so a class
  // with surrounding blanks still matches.
  d.details = PermissionClassDetails(request.permission_class);
  std::string_view cls = text::TrimSpace(request.permission_class);
  // Only these four classes are refused for remote approval. Any other class, including an empty
  // or unknown one, is allowed.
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

ShellDecision EvaluateShell(std::string_view command, std::string_view cwd,
                            const GitConfigProbe& git_config) {
  ShellDecision out;
  // The git probe lets a git command be raised to shell-write when the repository configuration
  // runs programs.
  out.permission_class = shellCommandClass(command, git_config);
  out.summary = shellCommandSummary(command, cwd);
  out.reason = shellPermissionReason(command, cwd);
  out.confirm = tools::NeedsConfirmation(out.permission_class);

  const std::string& cls = out.permission_class;
  Decision& d = out.decision;
  d.area = kAreaShell;
  d.target = out.summary;
  // Shell decisions are never denied here: allowed is always true, and the riskier classes only
  // move the state to caution. Whether to ask the user is answered by confirm.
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
  // The first denied decision ends the scan with denied. Otherwise any caution makes the result
  // caution, and allowed needs at least one allowed decision; states outside these three are
  // ignored. [allowed, caution] gives caution, [caution, denied] gives denied and [] gives
  // caution.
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
  // Blank text counts as reading.
  if (text.empty()) return std::string(tools::kPermissionShellRead);

  // Checked first, so a destructive pattern wins over every later rule. Each pattern must start
  // the text or follow a space, so "sudo rm -rf x" matches "rm -" while "rmdir x" matches neither
  // "rm " nor "rm -".
  static constexpr std::array<std::string_view, 7> kDestructive = {
      "rm ", "rm -", "git reset", "git clean", "git checkout --", "git restore", "drop table"};
  for (std::string_view pattern : kDestructive) {
    if (AtWordStart(text, pattern)) return std::string(tools::kPermissionDestructive);
  }

  // Shared-state patterns are checked next, so git push is never reported as plain shell-write.
  static constexpr std::array<std::string_view, 6> kSharedState = {
      "git push", "gh pr", "gh issue", "deploy", "kubectl apply", "terraform apply"};
  for (std::string_view pattern : kSharedState) {
    if (AtWordStart(text, pattern)) return std::string(tools::kPermissionSharedState);
  }

  // Risky syntax, in-place sed and build or test runs count as shell-write before the first word
  // is looked at, so ls | head is shell-write even though it starts with ls.
  if (hasHighRiskShellSyntax(text) || Contains(text, "sed -i") || Contains(text, " apply_patch") ||
      Contains(text, " gofmt") || AtWordStart(text, "npm run build") ||
      AtWordStart(text, "go test") || AtWordStart(text, "cargo test")) {
    return std::string(tools::kPermissionShellWrite);
  }

  // From here on, only the first two whitespace-separated words decide.
  const std::vector<std::string_view> words = text::Fields(text);
  if (words.empty()) return std::string(tools::kPermissionShellRead);
  const std::string_view first = words.front();
  const std::string_view second = words.size() > 1 ? words[1] : std::string_view();
  if (first == "ls" || first == "rg" || first == "wc" || first == "cat" || first == "pwd" ||
      first == "find" || first == "grep" || first == "head" || first == "tail") {
    return std::string(tools::kPermissionShellRead);
  }
  // Only a second word of exactly -n counts as reading here; linuxCommandWrites later checks the
  // script itself.
  if (first == "sed") {
    return std::string(second == "-n" ? tools::kPermissionShellRead : tools::kPermissionShellWrite);
  }
  if (first == "git") {
    // Bare git, or one of these subcommands as the very next word. git -C dir status has -c as its
    // second word and counts as shell-write.
    if (words.size() == 1 || second == "log" || second == "diff" || second == "show" ||
        second == "branch" || second == "status" || second == "rev-parse") {
      return std::string(tools::kPermissionShellRead);
    }
    return std::string(tools::kPermissionShellWrite);
  }
  if (first == "npm" || first == "pnpm" || first == "yarn") {
    // install gives network here. shellCommandClass re-checks network commands, and
    // linuxCommandWrites then raises npm install to shell-write because install scripts run.
    return std::string(second == "install" ? tools::kPermissionNetwork
                                           : tools::kPermissionShellWrite);
  }
  // Anything not recognized defaults to shell-write.
  return std::string(tools::kPermissionShellWrite);
}

bool gitConfigKeyRunsProgram(std::string_view name) {
  // Section and key names are case-insensitive; a subsection is kept as written.
  const std::size_t first = name.find('.');
  const std::size_t last = name.rfind('.');
  // For two-part names, the listed keys run a program, such as core.pager or diff.external. A name
  // with a subsection runs one under any filter key or under diff command and textconv keys.
  // Core.Pager gives true, filter.lfs.process true, user.name false, and a name with no dot false.
  if (first == std::string_view::npos) return false;
  const std::string section = text::ToLower(name.substr(0, first));
  const std::string key = text::ToLower(name.substr(last + 1));
  if (first == last) {
    return (section == "core" && (key == "fsmonitor" || key == "hookspath" || key == "pager")) ||
           (section == "diff" && key == "external");
  }
  if (section == "filter") return true;
  return section == "diff" && (key == "command" || key == "textconv");
}

bool linuxCommandWrites(std::string_view command, const GitConfigProbe& git_config) {
  const std::vector<ShellWord> words = SplitShellWords(text::TrimSpace(command));
  if (words.empty()) return false;
  // Any word the shell may rewrite counts as writing, because the word the command will actually
  // receive cannot be known here.
  for (const ShellWord& w : words) {
    if (w.expands) return true;
  }
  const std::string first = text::ToLower(words[0].text);
  // args leaves out the command word itself.
  const std::span<const ShellWord> args(words.begin() + 1, words.end());
  if (first == "find") return FindRunsOrWrites(args);
  if (first == "sed") return SedWritesOrRuns(args);
  if (first == "rg") return RgRunsPreprocessor(args);
  // Both write checks run before the probe, so the probe is consulted only for git commands that
  // pass them. An unset probe counts as no program-running configuration.
  if (first == "git") {
    if (GitWritesOutput(args)) return true;
    if (!args.empty() && text::ToLower(args[0].text) == "branch" &&
        GitBranchWrites(args.subspan(1))) {
      return true;
    }
    // Reading commands run what the repository's own configuration names.
    return git_config && git_config();
  }
  if (first != "npm" && first != "pnpm" && first != "yarn") return false;
  // Package managers run the packages' install scripts.
  if (args.empty()) return false;
  const std::string sub = text::ToLower(args[0].text);
  // install, ci and add run the packages' install scripts. Other subcommands give false here and
  // are left to classifyShellCommand, which already counts them as shell-write.
  return sub == "install" || sub == "ci" || sub == "add";
}

tools::PermissionClass shellCommandClass(std::string_view command,
                                         const GitConfigProbe& git_config) {
  tools::PermissionClass cls = classifyShellCommand(command);
  // Only the reading and network classes are re-checked, so a write, destructive or shared-state
  // class is never lowered. find . -delete and sed -n 'w out' f both start as reading and become
  // shell-write.
  if ((cls == tools::kPermissionShellRead || cls == tools::kPermissionNetwork) &&
      linuxCommandWrites(command, git_config)) {
    return std::string(tools::kPermissionShellWrite);
  }
  return cls;
}

bool hasHighRiskShellSyntax(std::string_view command) {
  const std::string text = Lowered(command);
  if (text.empty()) return false;
  // Newlines, backticks, redirections, pipes, semicolons and ampersands can chain or redirect
  // commands, so any of them anywhere counts. $( and ${ cover substitution, while a plain $HOME
  // does not match here.
  if (text.find_first_of("\n\r`><|;&") != std::string::npos) return true;
  if (Contains(text, "$(") || Contains(text, "${")) return true;
  // eval, alias, function and source at a word start, and inline -c shells, run or define code
  // that the word checks never see.
  static constexpr std::array<std::string_view, 4> kSpaced = {"eval ", "alias ", "function ",
                                                              "source "};
  for (std::string_view word : kSpaced) {
    if (AtWordStart(text, word)) return true;
  }
  static constexpr std::array<std::string_view, 3> kInline = {"bash -c", "sh -c", "zsh -c"};
  for (std::string_view pattern : kInline) {
    if (AtWordStart(text, pattern)) return true;
  }
  // A leading ". " sources a file; a dot elsewhere, as in ls ./x, does not match.
  return StartsWith(text, ". ");
}

std::string shellCommandSummary(std::string_view command, std::string_view cwd) {
  // Command and folder are shortened separately, so the summary can reach 168 bytes (80 + 7 + 80 +
  // 1). ls with cwd /src gives "ls (cwd: /src)".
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
  // Unlike the summary, the folder is not shortened here. ls;rm in /w gives "run shell command in
  // cwd /w; shell syntax requires confirmation; environment is inherited".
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
