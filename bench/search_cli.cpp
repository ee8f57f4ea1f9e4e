// The find and grep tools as whole processes, for bench/compare.sh, and the generated tree it
// measures on when no other is given.
//
//   search_cli find <root> <pattern> [--list]
//   search_cli grep <root> <path> <pattern> [--literal] [--ignore-case] [--list]
//   search_cli generate <dir> [files]
//
// Without --list the tool's answer is written as the tool gives it; with --list one result a
// line ("path" for find, "path:line" for grep), to compare result sets with other programs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "tools/builtin/grep.h"
#include "tools/builtin/ls.h"

namespace {

namespace fs = std::filesystem;
namespace builtin = orvello::tools::builtin;

// Returns 2 so a bad command line exits with a status apart from a failed search, which exits 1.
int Usage() {
  std::fprintf(stderr,
               "usage: search_cli find <root> <pattern> [--list]\n"
               "       search_cli grep <root> <path> <pattern> [--literal] [--ignore-case] "
               "[--list]\n"
               "       search_cli generate <dir> [files]\n");
  return 2;
}

// Looks only at argv[from] onward, so the positional arguments, the pattern included, are never
// taken for flags; a flag must match exactly.
bool HasFlag(int argc, char** argv, int from, std::string_view flag) {
  for (int i = from; i < argc; ++i) {
    if (flag == argv[i]) return true;
  }
  return false;
}

// Without list, the tool's text is written unchanged with a trailing newline. With list, the text
// is read as a JSON envelope with an ok field and data holding truncated and matches; each match
// prints its path, plus :line when with_line is set, as in src/a.c:12.
int Answer(const orvello::tools::RunResult& r, bool list, bool with_line) {
  if (r.failed()) {
    std::fprintf(stderr, "search_cli: %s\n", r.error->Message().c_str());
    return 1;
  }
  if (!list) {
    std::fwrite(r.text.data(), 1, r.text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  auto env = nlohmann::json::parse(r.text);
  // An envelope with ok false is reported on stderr in full and exits 1, like a failed run.
  if (!env["ok"].get<bool>()) {
    std::fprintf(stderr, "search_cli: %s\n", r.text.c_str());
    return 1;
  }
  const nlohmann::json& data = env["data"];
  // A truncated answer still prints the matches it has; the warning goes to stderr, so the result
  // lines on stdout stay comparable.
  if (data["truncated"].get<bool>()) std::fprintf(stderr, "search_cli: answer truncated\n");
  for (const nlohmann::json& m : data["matches"]) {
    std::string line = m["path"].get<std::string>();
    if (with_line) line += ":" + std::to_string(m["line"].get<int64_t>());
    std::puts(line.c_str());
  }
  return 0;
}

// Parent folders are made first, so a path of any depth can be written; the first failed open or
// short write ends the process with status 1.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    std::fprintf(stderr, "search_cli: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// About `files` C-like sources in folders four deep, with .gitignore files at the top, in
// each top folder and in some deeper ones; ignored files and folders are made as well.
int Generate(const fs::path& root, int64_t files) {
  // The fixed seed makes the same files count yield the same tree, and so the same matches, on
  // every run.
  std::mt19937_64 rng(7);
  const char* tops[] = {"fs", "kernel", "drivers", "mm", "net", "lib", "arch", "sound"};
  const char* words[] = {"return", "value",  "config", "index",  "buffer", "error", "result",
                         "client", "handle", "string", "count",  "params", "offset", "stream",
                         "const",  "int",    "struct", "while",  "update", "unsigned", "page"};
  Write(root / ".gitignore",
        "# build outputs\n*.o\n*.a\n*.ko\n*.mod\n*.mod.c\n*.cmd\n*.d\n*.tmp\n*~\n*.orig\n"
        "*.rej\n*.[0-9][0-9][0-9]\nModule.symvers\nmodules.order\n/vmlinux\n/System.map\n"
        "/include/generated/\n/arch/*/include/generated/\n**/out/**\n**/__cache__/\n"
        "generated/\ntags\nTAGS\ncscope.*\n/certs/*.pem\n*.lex.c\n*.tab.[ch]\n*.gcno\n"
        "*.gcda\n*.s\n*.i\n*.lst\n*.symtypes\n/tar-install/\n");
  for (const char* top : tops) {
    Write(root / top / ".gitignore",
          "gen_*.c\n!gen_keep.c\n/scratch/\n*.log\nlocal-*.h\n[Tt]emp*/\n");
  }
  int64_t made = 0;
  // made counts only the main source written for each i; the extra files below do not count toward
  // files, and a files value of 0 or less writes only the .gitignore files.
  for (int64_t i = 0; made < files; ++i) {
    const char* top = tops[i % std::size(tops)];
    // The top folder cycles with every i, mod changes every 40 files and sub every 400: i = 1234
    // lands in drivers/sub3/mod0.
    const fs::path dir = root / top / ("sub" + std::to_string(i / 400 % 40)) /
                         ("mod" + std::to_string(i / 40 % 10));
    // Written when i is a multiple of 400; since 400 is a multiple of 8, such i always map to
    // tops[0], so only fs sub-folders get this .gitignore.
    if (i % 400 == 0) Write(dir.parent_path() / ".gitignore", "*.bak\n/obj/\n");
    std::string text;
    // Each file has 20 to 99 lines.
    const int lines = 20 + static_cast<int>(rng() % 80);
    for (int l = 0; l < lines; ++l) {
      // The three fixed lines each come up about once per 1000 lines; the marker needs roll 3 and
      // a further 1-in-50 draw, about once per 50000 lines, and a miss on that draw falls through
      // to an ordinary line.
      const uint64_t roll = rng() % 1000;
      if (roll == 0) {
        text += "static const struct file_operations_ops foo_ops = {\n";
      } else if (roll == 1) {
        text += "\tFolio_Put(folio);\n";
      } else if (roll == 2) {
        text += "\tfolio_put(page_folio(page));\n";
      } else if (roll == 3 && rng() % 50 == 0) {
        text += "\t/* zqxjv_rare_marker */\n";
      } else {
        const int n = 3 + static_cast<int>(rng() % 8);
        for (int w = 0; w < n; ++w) {
          text += words[rng() % std::size(words)];
          // The last word ends with a semicolon; the others are followed by ( about one time in
          // three, else by a space.
          text += (w + 1 == n) ? ";" : (rng() % 3 == 0 ? "(" : " ");
        }
      }
      text += '\n';
    }
    const std::string base = "file" + std::to_string(i);
    // Every third i gives a header: i = 0, 3 and 6 end in .h.
    Write(dir / (base + (i % 3 == 0 ? ".h" : ".c")), text);
    ++made;
    // Files and folders the .gitignore files leave out.
    if (i % 10 == 0) Write(dir / (base + ".o"), "obj");
    if (i % 50 == 0) Write(dir / ("gen_" + base + ".c"), text);
    // gen_keep.c is written again in the same folder for each i that reaches it; it matches
    // gen_*.c, and the top-folder .gitignore lists it again with ! after that pattern.
    if (i % 500 == 0) Write(dir / "gen_keep.c", text);
    if (i % 200 == 0) Write(dir / "out" / (base + ".c"), text);
    if (i % 300 == 0) Write(dir / "Temp1" / (base + ".c"), text);
    if (i % 100 == 0) Write(dir / (base + ".c.bak"), text);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string_view cmd = argv[1];
  auto ctx = orvello::Background();
  if (cmd == "find" && argc >= 4) {
    // The root is made absolute and normalized before the tool gets it; the limit of 100000000 is
    // far above the 50000 sources of the default generated tree.
    builtin::FindTool tool(fs::absolute(argv[2]).lexically_normal().string(), false);
    const std::string args =
        nlohmann::json{{"pattern", argv[3]}, {"limit", 100000000}}.dump();
    return Answer(tool.Run(ctx, args), HasFlag(argc, argv, 4, "--list"), false);
  }
  if (cmd == "grep" && argc >= 5) {
    builtin::GrepTool tool(fs::absolute(argv[2]).lexically_normal().string(), false);
    // The path comes before the pattern on the command line, but both are passed by name;
    // case_sensitive stays on unless --ignore-case is given, and at most 1000 results are asked
    // for.
    const std::string args = nlohmann::json{{"pattern", argv[4]},
                                            {"path", argv[3]},
                                            {"literal", HasFlag(argc, argv, 5, "--literal")},
                                            {"case_sensitive", !HasFlag(argc, argv, 5, "--ignore-case")},
                                            {"limit", 1000}}
                                 .dump();
    return Answer(tool.Run(ctx, args), HasFlag(argc, argv, 5, "--list"), true);
  }
  if (cmd == "generate") {
    // files defaults to 50000; a count that strtoll cannot read becomes 0, which writes only the
    // .gitignore files.
    return Generate(argv[2], argc >= 4 ? std::strtoll(argv[3], nullptr, 10) : 50000);
  }
  return Usage();
}
