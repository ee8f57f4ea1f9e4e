/*
 * Table-driven tests of the trust policy checks: each case pairs an input with the expected class,
 * flag, state or text, and every loop streams the quoted input so a failure names its row. The
 * shell tests go in layers: the base classification first, then the Linux raising step and its git
 * probe, then the full EvaluateShell answer, and finally remote approval, which must follow the
 * raised class. Endpoint and project trust tests fix the exact messages and reason codes. The
 * snapshot tests check the overall-state rule and a JSON round trip. Project trust runs against a
 * fixed environment, so its home folder is known.
 */
#include "trustpolicy/trustpolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "netpolicy/policy.h"

namespace orvello::trustpolicy {
namespace {

// One row of a classification table: the command text and the class expected, written as a plain
// string and compared with the returned tools::PermissionClass.
struct ClassCase {
  std::string command;
  std::string want;
};

// The base table, as the classifier was designed (Windows shells included).
TEST(ClassifyShellCommand, BaseTable) {
  // The rows show several things. A pipe alone lifts a reading command to shell_write ("cat a.txt
  // b.txt | wc -l"). A bare "rm" with no operand stays at shell_write. Letter case is ignored ("RM
  // -R tmp"). Here "npm install" is still "network" and "git branch -d old" is still shell_read;
  // the Linux table below raises both.
  const std::vector<ClassCase> cases = {
      {"", "shell_read"},
      {"   \t ", "shell_read"},
      {"rm -rf build", "destructive"},
      {"cd src; rm x.txt", "destructive"},
      {"echo hi;rm x", "shell_write"},
      {"RM -R tmp", "destructive"},
      {"rm", "shell_write"},
      {"git reset --hard", "destructive"},
      {"git checkout -- file.txt", "destructive"},
      {"git checkout main", "shell_write"},
      {"git push origin main", "shared_state"},
      {"npm run deploy", "shared_state"},
      {"gh pr create", "shared_state"},
      {"ls -la", "shell_read"},
      {"git status", "shell_read"},
      {"git", "shell_read"},
      {"git branch -d old", "shell_read"},
      {"git commit -m x", "shell_write"},
      {"sed -n 1,5p file", "shell_read"},
      {"sed -i s/a/b/ file", "shell_write"},
      {"cat a.txt b.txt | wc -l", "shell_write"},
      {"npm install", "network"},
      {"pnpm install left-pad", "network"},
      {"npm ci", "shell_write"},
      {"go test ./...", "shell_write"},
      {"cargo test", "shell_write"},
      {"make build", "shell_write"},
      {"Get-ChildItem", "shell_write"},
      {"echo $(whoami)", "shell_write"},
  };
  // Each row is checked independently; EXPECT_EQ keeps going after a mismatch, so one run reports
  // every failing command.
  for (const ClassCase& c : cases) {
    EXPECT_EQ(classifyShellCommand(c.command), c.want) << text::Quote(c.command);
  }
}

// The class the shell check works with on Linux: reading commands told to write or run
// something are raised; nothing is ever lowered.
TEST(ShellCommandClass, LinuxTable) {
  // No git probe is passed, so git reading commands stay shell_read unless their own words raise
  // them. The find rows show that -delete is still found through quotes, a backslash, other
  // quoting forms and a brace expansion, while a quoted '{}' raises nothing. "find . -exec rm {}
  // +" stays destructive because only shell_read and network are ever raised.
  const std::vector<ClassCase> cases = {
      // find
      {"find . -name '*.o' -delete", "shell_write"},
      {"find . -exec cat {} +", "shell_write"},
      {"find . -execdir ls +", "shell_write"},
      {"find . -ok true +", "shell_write"},
      {"find . -okdir true +", "shell_write"},
      {"find . -fprint out.txt", "shell_write"},
      {"find . -fprint0 out.txt", "shell_write"},
      {"find . -fprintf out.txt %p", "shell_write"},
      {"find . -fls out.txt", "shell_write"},
      {"FIND . -DELETE", "shell_write"},
      {"find . '-delete'", "shell_write"},
      {"find . \"-de\"lete", "shell_write"},
      {"find . -de\\lete", "shell_write"},
      {"find . $'\\x2ddelete'", "shell_write"},
      {"find . -{delete,print}", "shell_write"},
      {"find . -name x.txt -print", "shell_read"},
      {"find . -name '{}'", "shell_read"},
      {"find . -exec rm {} +", "destructive"},
      // sed
      {"sed -n -i s/a/b/ file", "shell_write"},
      {"sed -ni s/a/b/ file", "shell_write"},
      {"sed -n -i.bak s/a/b/ file", "shell_write"},
      {"sed -n --in-place s/a/b/ file", "shell_write"},
      {"sed -n --in-place=.bak s/a/b/ file", "shell_write"},
      {"sed -n --in s/a/b/ file", "shell_write"},
      {"sed -n s/a/b/ -i file", "shell_write"},
      {"sed -n -E -i s/a/b/ file", "shell_write"},
      {"sed -n -s -i s/a/b/ file", "shell_write"},
      {"sed -n -e s/i/x/ file", "shell_read"},
      {"sed -n -es/i/x/ file", "shell_read"},
      {"sed -n --expression s/i/x/ file", "shell_read"},
      {"sed -n -f fix.sed file", "shell_write"},
      {"sed -n 1,5p file", "shell_read"},
      // rg
      {"rg --pre cat needle", "shell_write"},
      {"rg --pre=./unpack needle src", "shell_write"},
      {"rg --pre-glob '*.gz' needle", "shell_read"},
      {"rg -- --pre", "shell_read"},
      {"rg needle src", "shell_read"},
      // git
      {"git diff --output=out.patch", "shell_write"},
      {"git log --output out.txt", "shell_write"},
      {"git show HEAD --output=x", "shell_write"},
      {"git diff HEAD~1", "shell_read"},
      {"git show HEAD@{1}", "shell_read"},
      {"git branch -D old", "shell_write"},
      {"git branch -M main", "shell_write"},
      {"git branch -C main copy", "shell_write"},
      {"git branch -f topic HEAD~2", "shell_write"},
      {"git branch --force topic HEAD~2", "shell_write"},
      {"git branch --forc topic", "shell_write"},
      {"git branch --delete --force old", "shell_write"},
      {"git branch -df old", "shell_write"},
      {"git branch -d old", "shell_write"},
      {"git branch -m old new", "shell_write"},
      {"git branch -u origin/Dev", "shell_write"},
      {"git branch --format=%(refname)", "shell_read"},
      {"git branch", "shell_read"},
      // package managers run package scripts
      {"npm install", "shell_write"},
      {"pnpm install left-pad", "shell_write"},
      {"yarn install", "shell_write"},
      {"npm ci", "shell_write"},
      {"yarn add left-pad", "shell_write"},
      // untouched
      {"ls -la", "shell_read"},
      {"cat notes.txt", "shell_read"},
      {"git status", "shell_read"},
      {"git reset --hard", "destructive"},
      {"git push origin main", "shared_state"},
      {"", "shell_read"},
  };
  // Both entry points are checked on the same row, so EvaluateShell cannot drift from
  // shellCommandClass when no probe is given.
  for (const ClassCase& c : cases) {
    EXPECT_EQ(shellCommandClass(c.command), c.want) << text::Quote(c.command);
    EXPECT_EQ(EvaluateShell(c.command, "").permission_class, c.want) << text::Quote(c.command);
  }
}

// Commands of the reading class that change or run things all the same, each of which did so
// when run, and their harmless neighbours.
TEST(ShellCommandClass, HiddenEffects) {
  // "-$1delete" is raised because an unset $1 expands to nothing, leaving the command to see
  // -delete. For that reason any $ outside single quotes raises, inside double quotes too. Escaped
  // \$ and \*, single-quoted text and "HEAD@{1}" (braces with no comma and no range) stay
  // shell_read.
  const std::vector<ClassCase> cases = {
      // Words the shell changes before the command sees them.
      {"find d -$1delete", "shell_write"},
      {"find a -$1exec touch X {} +", "shell_write"},
      {"rg x -$1-pre=sh p.sh", "shell_write"},
      {"git diff -$1-output=X", "shell_write"},
      {"rg zzz *", "shell_write"},
      {"cat \"$FILE\"", "shell_write"},
      {"cat $'a.txt'", "shell_write"},
      {"ls ?.txt", "shell_write"},
      {"cat [ab].txt", "shell_write"},
      {"cat {a,b}.txt", "shell_write"},
      {"cat x{1..3}", "shell_write"},
      {"cat '$FILE' '*.txt'", "shell_read"},
      {"cat \\$FILE \\*", "shell_read"},
      {"cat \"a \\$b\"", "shell_read"},
      {"git show HEAD@{1}", "shell_read"},
      // sed scripts that write, read or run.
      {"sed -n '1e touch X' a.txt", "shell_write"},
      {"sed -n 'w X' a.txt", "shell_write"},
      {"sed -n -f s.sed", "shell_write"},
      {"sed -n 's/a/b/w out' a.txt", "shell_write"},
      {"sed -n '$p' a.txt", "shell_read"},
      {"sed -n 's/x/y/gp' a.txt", "shell_read"},
      // git branch names a branch to create or change.
      {"git branch NAME", "shell_write"},
      {"git branch NAME HEAD~1", "shell_write"},
      {"git branch -- x", "shell_write"},
      {"git branch --set-upstream-to=origin/x", "shell_write"},
      {"git branch --unset-upstream", "shell_write"},
      {"git branch --edit-description", "shell_write"},
      {"git branch --copy a b", "shell_write"},
      {"git branch -c a b", "shell_write"},
      {"git branch --list 'feat*'", "shell_read"},
      {"git branch -l feat", "shell_read"},
      {"git branch -a", "shell_read"},
      {"git branch -vv", "shell_read"},
      {"git branch -r -v", "shell_read"},
      {"git branch --contains HEAD", "shell_read"},
      {"git branch --merged main", "shell_read"},
      {"git branch --sort=-committerdate", "shell_read"},
      {"git branch --sort committerdate", "shell_read"},
      {"git branch --show-current", "shell_read"},
  };
  for (const ClassCase& c : cases) {
    EXPECT_EQ(shellCommandClass(c.command), c.want) << text::Quote(c.command);
  }
}

// The sed rules on their own (the base table already raises every script holding ";").
TEST(LinuxCommandWrites, SedScripts) {
  // Calls linuxCommandWrites directly, so each bool is the raising signal on its own, without the
  // base class. Anything the check does not understand counts as writing: an unknown option, an
  // unknown command, an unterminated s, an unknown s flag. "sed -n" with no script does not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      // Writing, reading or running.
      {"sed -n '1e touch X' a.txt", true},
      {"sed -n 'w X' a.txt", true},
      {"sed -n 'W X' a.txt", true},
      {"sed -n '1r /etc/passwd' a.txt", true},
      {"sed -n 'R other' a.txt", true},
      {"sed -n 's/a/b/w out' a.txt", true},
      {"sed -n 's/a/b/gw out' a.txt", true},
      {"sed -n 's/id/id/e' a.txt", true},
      {"sed -n 's,a,b,w x' a.txt", true},
      {"sed -n 'p;w x' a.txt", true},
      {"sed -n '/re/{p;w x}' a.txt", true},
      {"sed -n '$!N; w x' a.txt", true},
      {"sed -n 'b end; w x' a.txt", true},
      {"sed -n 'b end w x' a.txt", true},
      {"sed -n 'y/a/b/;e id' a.txt", true},
      {"sed -n -e p -e 'w x' a.txt", true},
      {"sed -n --expression='1e id' a.txt", true},
      {"sed -n --expr '1e id' a.txt", true},
      {"sed -n -ne '1e id' a.txt", true},
      {"sed -n p a.txt -e 'w x'", true},
      {"sed -n -- '1e id' a.txt", true},
      {"sed -n -f s.sed", true},
      {"sed -n --file=s.sed a.txt", true},
      {"sed -n --fi s.sed a.txt", true},
      {"sed -nf s.sed a.txt", true},
      {"sed -n -i p a.txt", true},
      // Not understood, so not trusted.
      {"sed -n --unknown p a.txt", true},
      {"sed -n -X p a.txt", true},
      {"sed -n 'k' a.txt", true},
      {"sed -n 's/a/b' a.txt", true},
      {"sed -n 's/a/b/q' a.txt", true},
      {"sed -n 'p x' a.txt", true},
      // Print-only.
      {"sed -n '$p' a.txt", false},
      {"sed -n 's/x/y/gp' a.txt", false},
      {"sed -n 's/x/y/2I' a.txt", false},
      {"sed -n '1~2p' a.txt", false},
      {"sed -n '0,/a/p' a.txt", false},
      {"sed -n '/a/,+2p' a.txt", false},
      {"sed -n '/a/I,~4p' a.txt", false},
      {"sed -n '\\,w,p' a.txt", false},
      {"sed -n '/w x/p' a.txt", false},
      {"sed -n '/a\\/w x/p' a.txt", false},
      {"sed -n 's/w/e/p' a.txt", false},
      {"sed -n '1!G;h;$p' a.txt", false},
      {"sed -n '/start/,/end/{=;p}' a.txt", false},
      {"sed -n 'a text; w x' a.txt", false},
      {"sed -n 'i\\' a.txt", false},
      {"sed -n 'y/abc/xyz/;p' a.txt", false},
      {"sed -n ':a;N;ba' a.txt", false},
      {"sed -n 'l 20;q5' a.txt", false},
      {"sed -n '# w x' a.txt", false},
      {"sed -n -E -e '/^#/d' -e p a.txt", false},
      {"sed -n --posix -s l a.txt", false},
      {"sed -n --quiet --null-data -l 40 p a.txt", false},
      {"sed -n", false},
  };
  // Structured bindings take each pair apart; the quoted command names the failing row.
  for (const auto& [command, want] : cases) {
    EXPECT_EQ(linuxCommandWrites(command), want) << text::Quote(command);
  }
}

// A counting probe checks that a git reading command asks exactly once and that a true answer
// raises it to shell_write. A false answer or no probe leaves shell_read, and EvaluateShell passes
// the probe through unchanged.
TEST(ShellCommandClass, GitReadsFollowTheRepositoryConfiguration) {
  const std::vector<std::string> reads = {"git log -p", "git show", "git diff", "git status",
                                          "git rev-parse HEAD"};
  for (const std::string& command : reads) {
    SCOPED_TRACE(command);
    int asked = 0;
    // The comma expression counts the call and then returns true.
    EXPECT_EQ(shellCommandClass(command, [&] { return ++asked, true; }), "shell_write");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(EvaluateShell(command, "", [] { return true; }).permission_class, "shell_write");
    EXPECT_EQ(shellCommandClass(command, [] { return false; }), "shell_read");
    EXPECT_EQ(shellCommandClass(command), "shell_read");
  }
  // Only git commands of the reading class ask; the answer cannot lower anything.
  for (std::string command :
       {"ls -la", "git commit -m x", "git push", "git diff --output=x", "cat a | git log"}) {
    SCOPED_TRACE(command);
    bool asked = false;
    tools::PermissionClass want = shellCommandClass(command);
    // Sets the flag and answers false, so a call shows up without changing the result.
    EXPECT_EQ(shellCommandClass(command, [&] { return asked = true, false; }), want);
    EXPECT_FALSE(asked);
  }
}

// Section and key names match in any case ("CORE.FsMonitor", "diff.X.Command"). A subsection may
// contain dots: "diff.a.b.textconv" has the section diff and the key textconv. Every
// filter.<driver> key counts, "required" included. A section alone, "alias.textconv" and
// "pager.log" do not count.
TEST(GitConfigKeyRunsProgram, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"core.fsmonitor", true},
      {"CORE.FsMonitor", true},
      {"core.hooksPath", true},
      {"core.hookspath", true},
      {"core.pager", true},
      {"diff.external", true},
      {"diff.x.textconv", true},
      {"diff.X.Command", true},
      {"diff.a.b.textconv", true},
      {"filter.evil.clean", true},
      {"filter.a.b.smudge", true},
      {"filter.x.process", true},
      {"filter.x.required", true},
      {"core.editor", false},
      {"core.worktree", false},
      {"diff.renames", false},
      {"diff.x.binary", false},
      {"pager.log", false},
      {"core", false},
      {"filter", false},
      {"alias.textconv", false},
  };
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(gitConfigKeyRunsProgram(key), want) << key;
  }
}

// Newline and carriage return count as command separators. A plain $HOME is not flagged, but
// ${HOME} is. eval is flagged only as a word set off by spaces: "evaluate" and a tab before it are
// not. "-c" is matched for known shell names in any case, not for "mybash". A dot followed by a
// space sources a file, even after leading blanks, while "./run.sh" does not.
TEST(HighRiskShellSyntax, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"ls -la", false},
      {"echo a\nb", true},
      {"echo a\rb", true},
      {"echo `id`", true},
      {"echo x > f", true},
      {"wc < f", true},
      {"a | b", true},
      {"a;b", true},
      {"a & b", true},
      {"echo $(id)", true},
      {"echo ${HOME}", true},
      {"echo $HOME", false},
      {"eval x", true},
      {"x eval y", true},
      {"evaluate x", false},
      {"x\teval y", false},
      {"alias ll=ls", true},
      {"function f", true},
      {"bash -c ls", true},
      {"BASH -C ls", true},
      {"nice sh -c ls", true},
      {"zsh -c ls", true},
      {"mybash -c ls", false},
      {"source env.sh", true},
      {". env.sh", true},
      {"./run.sh", false},
      {"  . env.sh", true},
  };
  for (const auto& [command, want] : cases) {
    EXPECT_EQ(hasHighRiskShellSyntax(command), want) << text::Quote(command);
  }
}

// The limit is 80 bytes, and a cut keeps at most 77 bytes of text so that "..." fits: 81 a's give
// 77 a's plus "..." (80 bytes). Trimming comes before measuring, so two spaces plus 80 a's plus a
// tab keep all 80. When byte 77 would fall inside a character, the cut moves back to that
// character's first byte.
TEST(ShellCommandSummary, CutsAtCharacterBoundaries) {
  // The 76-byte prefix for the split two-byte row: the character occupies bytes 76 and 77
  // (counting from zero), so the cut falls back to 76.
  const std::string a76(76, 'a');
  struct Case {
    std::string command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::string(77, 'a') + "..."},
      {"  " + std::string(80, 'a') + "\t", std::string(80, 'a')},
      // 78 + 2 bytes: exactly 80, kept whole.
      {std::string(78, 'a') + "\xc3\xa9", std::string(78, 'a') + "\xc3\xa9"},
      // "é" spans bytes 77 and 78: cutting at 77 would split it.
      {a76 + "\xc3\xa9" + "bbb", a76 + "..."},
      // "€" spans bytes 76 to 78.
      {std::string(75, 'a') + "\xe2\x82\xac" + "bbbbb", std::string(75, 'a') + "..."},
      // A four-byte character ending exactly at byte 77 stays.
      {std::string(73, 'a') + "\xf0\x9f\x98\x80" + "bbbb",
       std::string(73, 'a') + "\xf0\x9f\x98\x80" + "..."},
      // Multi-byte text throughout.
      {[] {
         std::string s;
         // Thirty three-byte characters make 90 bytes, over the limit. A 26th character in the
         // result would end at byte 78, past the 77-byte budget, so 25 characters (75 bytes)
         // remain.
         for (int i = 0; i < 30; ++i) s += "\xe6\x97\xa5";  // 90 bytes
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 25; ++i) s += "\xe6\x97\xa5";  // 75 bytes
         return s + "...";
       }()},
  };
  for (const Case& c : cases) {
    std::string got = shellCommandSummary(c.command, "");
    EXPECT_EQ(got, c.want) << text::Quote(c.command);
    // Every row must give valid UTF-8 of at most 80 bytes, whatever the cut.
    EXPECT_TRUE(text::ValidUTF8(got)) << text::Quote(got);
    EXPECT_LE(got.size(), 80u);
  }
}

// Command and folder are both trimmed, and a folder that trims to nothing drops the " (cwd: ...)"
// suffix. The folder gets its own 80-byte budget, so the whole summary may be longer than 80
// bytes.
TEST(ShellCommandSummary, WorkingFolder) {
  EXPECT_EQ(shellCommandSummary("  ls  ", "  src "), "ls (cwd: src)");
  EXPECT_EQ(shellCommandSummary("ls", " \t "), "ls");
  // 1 + 75 + 2 + 2 bytes make 80, so the folder is kept whole. One more byte makes 81, and the cut
  // at 77 would split the two-byte character at bytes 76 and 77, so it falls back to 76: "/" and
  // 75 d's, then "...".
  const std::string long_folder = "/" + std::string(75, 'd') + "\xc3\xa9" + "/x";  // 80 bytes
  EXPECT_EQ(shellCommandSummary("ls", long_folder), "ls (cwd: " + long_folder + ")");
  EXPECT_EQ(shellCommandSummary("ls", long_folder + "y"),
            "ls (cwd: /" + std::string(75, 'd') + "...)");
}

// A cwd that trims to nothing is left out. The syntax clause appears when hasHighRiskShellSyntax
// holds, as for the pipe and the $( ) rows.
TEST(ShellPermissionReason, Compositions) {
  const std::string long_folder(120, 'd');
  struct Case {
    std::string command, cwd, want;
  };
  const std::vector<Case> cases = {
      {"ls", "", "run shell command; environment is inherited"},
      {"ls", " \t", "run shell command; environment is inherited"},
      {"ls", " src ", "run shell command in cwd src; environment is inherited"},
      {"cat a | wc -l", "src",
       "run shell command in cwd src; shell syntax requires confirmation; environment is "
       "inherited"},
      {"echo $(whoami)", "",
       "run shell command; shell syntax requires confirmation; environment is inherited"},
      // The reason names the folder whole; only the summary is cut.
      {"ls", long_folder, "run shell command in cwd " + long_folder + "; environment is inherited"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellPermissionReason(c.command, c.cwd), c.want) << c.command << " / " << c.cwd;
    // EvaluateShell's reason field must equal the standalone text for the same command and cwd.
    EXPECT_EQ(EvaluateShell(c.command, c.cwd).reason, c.want);
  }
}

// Every command is allowed to run. Only shell_read is "allowed"; every other class is "caution"
// with confirm set. The decision's target is the summary, its message is the reason, reason_code
// stays empty, and details hold the class as a JSON string.
TEST(EvaluateShell, Decisions) {
  struct Case {
    std::string command, cls, state;
    bool confirm;
  };
  const std::vector<Case> cases = {
      {"ls", "shell_read", "allowed", false},
      {"git push", "shared_state", "caution", true},
      {"rm -rf build", "destructive", "caution", true},
      {"make build", "shell_write", "caution", true},
      // Installs run package scripts, so they are confirmed like any other write.
      {"npm install", "shell_write", "caution", true},
      {"find . -delete", "shell_write", "caution", true},
  };
  for (const Case& c : cases) {
    ShellDecision got = EvaluateShell(c.command, "src");
    EXPECT_EQ(got.permission_class, c.cls) << c.command;
    EXPECT_EQ(got.confirm, c.confirm) << c.command;
    // With cwd "src" every summary carries the folder suffix.
    EXPECT_EQ(got.summary, c.command + " (cwd: src)");
    EXPECT_EQ(got.decision.area, "shell");
    EXPECT_EQ(got.decision.target, got.summary);
    EXPECT_EQ(got.decision.state, c.state) << c.command;
    EXPECT_TRUE(got.decision.allowed);
    EXPECT_EQ(got.decision.reason_code, "");
    EXPECT_EQ(got.decision.message, got.reason);
    EXPECT_EQ(got.decision.details, (types::JsonMap{{"permission_class", "\"" + c.cls + "\""}}));
  }
  // Empty fields such as reason_code are left out. The details value is written as raw JSON, so
  // the stored text "\"shell_read\"" appears as the JSON string "shell_read", not quoted twice.
  EXPECT_EQ(json::Encode(EvaluateShell("ls", "").decision).value(),
            R"({"area":"shell","target":"ls","state":"allowed","allowed":true,)"
            R"("message":"run shell command; environment is inherited",)"
            R"("details":{"permission_class":"shell_read"}})");
}

// The class is trimmed before it is compared, but the comparison is case-sensitive: "SHELL_WRITE",
// blank and unknown classes are allowed. Only destructive, shell_write, write_workspace and
// shared_state are denied. Details record the class exactly as received, quoted as JSON.
TEST(EvaluateRemoteApproval, PerClass) {
  struct Case {
    std::string cls;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"destructive", false},
      {"shell_write", false},
      {"write_workspace", false},
      {"shared_state", false},
      {" shell_write\t", false},
      {"\n destructive ", false},
      {"read_workspace", true},
      {"shell_read", true},
      {"network", true},
      {"", true},
      {"   ", true},
      {"SHELL_WRITE", true},
  };
  for (const Case& c : cases) {
    channel::ConfirmRequest req;
    req.tool_name = "bash";
    req.permission_class = c.cls;
    Decision got = EvaluateRemoteApproval(req);
    EXPECT_EQ(got.area, "remote_channel");
    EXPECT_EQ(got.target, "bash");
    EXPECT_EQ(got.allowed, c.allowed) << text::Quote(c.cls);
    EXPECT_EQ(got.details, (types::JsonMap{{"permission_class", json::QuoteString(c.cls)}}));
    if (c.allowed) {
      EXPECT_EQ(got.state, "allowed");
      EXPECT_EQ(got.reason_code, "");
      EXPECT_EQ(got.message, "remote approval is allowed for this permission class");
    } else {
      EXPECT_EQ(got.state, "denied");
      EXPECT_EQ(got.reason_code, "remote_write_blocked");
      EXPECT_EQ(got.message, "remote channel approvals are limited to read/plan-safe actions");
    }
  }

  // The padded class is denied after trimming, while details keep the spaces as received.
  channel::ConfirmRequest padded;
  padded.tool_name = "bash";
  padded.permission_class = " shell_write ";
  EXPECT_EQ(json::Encode(EvaluateRemoteApproval(padded)).value(),
            R"({"area":"remote_channel","target":"bash","state":"denied","allowed":false,)"
            R"("reason_code":"remote_write_blocked",)"
            R"("message":"remote channel approvals are limited to read/plan-safe actions",)"
            R"("details":{"permission_class":" shell_write "}})");
}

// Each of these commands is raised by the Linux step, so the class the shell tool would send makes
// remote approval deny it.
TEST(EvaluateRemoteApproval, FollowsTheRaisedShellClass) {
  for (std::string command : {"find . -delete", "npm install", "git branch -D old"}) {
    channel::ConfirmRequest req;
    req.tool_name = "bash";
    req.permission_class = EvaluateShell(command, "").permission_class;
    EXPECT_FALSE(EvaluateRemoteApproval(req).allowed) << command;
  }
}

// An address that trims to nothing means the default endpoint, with an empty target. Other
// addresses are trimmed into the target. With local endpoints allowed, every custom address is
// "caution" but still allowed. Each denial carries endpoint_untrusted, with netpolicy's error text
// as its message. Plain http to a public host is denied even while local endpoints are allowed.
// Details are always empty, and the area is passed through.
TEST(EvaluateNetworkEndpoint, Decisions) {
  struct Case {
    std::string address;
    bool allow_local;
    std::string state;
    bool allowed;
    std::string target, reason_code, message;
  };
  const std::string kDefault = "using default public endpoint";
  const std::string kTrusted = "custom endpoint is trusted";
  const std::string kTrustedLocal = "custom endpoint is trusted; local endpoints are allowed";
  const std::string kPublic = "https://api.example.com/v1";
  const std::vector<Case> cases = {
      {"", false, "allowed", true, "", "", kDefault},
      {" \t\n", false, "allowed", true, "", "", kDefault},
      {"  ", true, "allowed", true, "", "", kDefault},
      {kPublic, false, "allowed", true, kPublic, "", kTrusted},
      {"  " + kPublic + " ", false, "allowed", true, kPublic, "", kTrusted},
      {kPublic, true, "caution", true, kPublic, "", kTrustedLocal},
      {"http://localhost:11434/v1", true, "caution", true, "http://localhost:11434/v1", "",
       kTrustedLocal},
      {" http://localhost:11434/v1", false, "denied", false, "http://localhost:11434/v1",
       "endpoint_untrusted", std::string(netpolicy::kErrLocalNotAllowed)},
      {"http://api.example.com", false, "denied", false, "http://api.example.com",
       "endpoint_untrusted", std::string(netpolicy::kErrHTTPSRequired)},
      {"http://api.example.com", true, "denied", false, "http://api.example.com",
       "endpoint_untrusted", std::string(netpolicy::kErrHTTPSRequired)},
      {"ftp://files.example.com", true, "denied", false, "ftp://files.example.com",
       "endpoint_untrusted", std::string(netpolicy::kErrUnsupportedScheme)},
      {"https://user:pw@api.example.com", false, "denied", false, "https://user:pw@api.example.com",
       "endpoint_untrusted", std::string(netpolicy::kErrCredentials)},
  };
  for (const Case& c : cases) {
    Decision got = EvaluateNetworkEndpoint(c.address, c.allow_local, "web_search_endpoint");
    SCOPED_TRACE(text::Quote(c.address) + (c.allow_local ? " local" : " no local"));
    EXPECT_EQ(got.area, "web_search_endpoint");
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.allowed, c.allowed);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.reason_code, c.reason_code);
    EXPECT_EQ(got.message, c.message);
    EXPECT_TRUE(got.details.empty());
  }
  // Target, reason_code and details are empty here, so all three are left out of the JSON.
  EXPECT_EQ(json::Encode(EvaluateNetworkEndpoint("", false, "provider_endpoint")).value(),
            R"({"area":"provider_endpoint","state":"allowed","allowed":true,)"
            R"("message":"using default public endpoint"})");
}

// Trusted entries are trimmed and their "~" expanded to the environment's home folder. A folder is
// trusted when it equals an entry or lies beneath it at a path boundary, so "/srv/project" does
// not match "/srv/proj". A folder given as "~/code" is expanded too. The ".." row, which climbs
// out of the entry, is not trusted. The target keeps the folder exactly as given.
TEST(EvaluateProjectTrust, Decisions) {
  // The home folder "/home/u" is what lets "~/code" match "/home/u/code/x".
  const config::Environment env = config::FixedEnvironment("/home/u", "/work");
  config::TrustConfig trust;
  trust.trusted_projects = {"  /srv/proj ", "~/code"};
  struct Case {
    std::string folder;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"/srv/proj", true},           {"/srv/proj/sub/dir", true},
      {"/home/u/code/x", true},      {"~/code", true},
      {"/srv/project", false},       {"/srv", false},
      {"/srv/proj/../other", false}, {"", false},
  };
  for (const Case& c : cases) {
    Decision got = EvaluateProjectTrust(trust, c.folder, env);
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(got.area, "project");
    EXPECT_EQ(got.target, c.folder);
    EXPECT_EQ(got.allowed, c.trusted);
    EXPECT_TRUE(got.details.empty());
    if (c.trusted) {
      EXPECT_EQ(got.state, "allowed");
      EXPECT_EQ(got.reason_code, "");
      EXPECT_EQ(got.message, "workspace is trusted for project-level overrides");
    } else {
      EXPECT_EQ(got.state, "denied");
      EXPECT_EQ(got.reason_code, "project_not_trusted");
      EXPECT_EQ(got.message, "workspace is not in trust.trusted_projects");
    }
  }
  // An empty trusted_projects list trusts nothing.
  EXPECT_FALSE(EvaluateProjectTrust(config::TrustConfig{}, "/srv/proj", env).allowed);
}

// Only area and state are set, so nothing but the state can steer the overall result.
Decision WithState(std::string state) {
  Decision d;
  d.area = "project";
  d.state = std::move(state);
  return d;
}

// States are compared exactly, so "Allowed" is neither allowed nor denied. An unknown state next
// to an allowed one is ignored; alone, it gives "caution", as an empty list does. The decisions
// come back unchanged and in order.
TEST(NewSnapshot, Overall) {
  struct Case {
    std::vector<std::string> states;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"allowed", "caution"}, "caution"},
      {{"caution", "allowed"}, "caution"},
      {{"allowed", "allowed"}, "allowed"},
      {{"caution", "denied", "allowed"}, "denied"},
      {{"allowed", "denied"}, "denied"},
      {{"allowed"}, "allowed"},
      {{"weird"}, "caution"},
      {{"allowed", "weird"}, "allowed"},
      {{"Allowed"}, "caution"},
      {{}, "caution"},
  };
  for (const Case& c : cases) {
    std::vector<Decision> decisions;
    for (const std::string& s : c.states) decisions.push_back(WithState(s));
    Snapshot got = NewSnapshot(decisions);
    EXPECT_EQ(got.overall, c.want) << testing::PrintToString(c.states);
    EXPECT_EQ(got.decisions, decisions);
  }
}

// An empty decision list is written as null, not [].
TEST(NewSnapshot, Json) {
  EXPECT_EQ(json::Encode(NewSnapshot({})).value(), R"({"overall":"caution","decisions":null})");

  Snapshot s = NewSnapshot({EvaluateNetworkEndpoint("", false, "provider_endpoint"),
                            EvaluateShell("git push", "").decision});
  std::string text = json::Encode(s).value();
  EXPECT_EQ(text, R"({"overall":"caution","decisions":[)"
                  R"({"area":"provider_endpoint","state":"allowed","allowed":true,)"
                  R"("message":"using default public endpoint"},)"
                  R"({"area":"shell","target":"git push","state":"caution","allowed":true,)"
                  R"("message":"run shell command; environment is inherited",)"
                  R"("details":{"permission_class":"shared_state"}}]})");
  // Decoding must rebuild details as raw JSON text, so the decoded snapshot compares equal to the
  // original.
  auto back = json::Decode<Snapshot>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace orvello::trustpolicy
