// Build tool behind orvello_embed(): turns a folder into a C++ source holding every regular
// file as a string literal, with a sorted table of (path, bytes, MIME type), and a header
// declaring the function that answers the table.
//
//   orvello_embedgen <folder> <out.cpp> <out.h> <function> [<namespace>]
//
// Links are not followed; names holding a backslash, a NUL or a control byte are refused (such
// a file could never be asked for by a page). Output is written only when it changed, so an
// unchanged folder does not recompile anything.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string MimeFor(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  std::string ext = Lower(fs::path(path).extension().string());
  for (const auto& [e, mime] : kTypes) {
    if (ext == e) return mime;
  }
  return "application/octet-stream";
}

// A C++ string literal for arbitrary bytes: printable ASCII as it is, everything else as a
// three-digit octal escape (never ambiguous with a following digit), lines of about 100 bytes.
void AppendLiteral(std::string& out, const std::string& bytes) {
  static const char kOctal[] = "01234567";
  out += "\"";
  size_t line = 0;
  for (unsigned char c : bytes) {
    if (line >= 100) {
      out += "\"\n    \"";
      line = 0;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      line += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' avoids trigraph look-alikes
      out += static_cast<char>(c);
      ++line;
    } else {
      out += '\\';
      out += kOctal[(c >> 6) & 7];
      out += kOctal[(c >> 3) & 7];
      out += kOctal[c & 7];
      line += 4;
    }
  }
  out += "\"";
}

bool WriteIfChanged(const fs::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream old;
    old << in.rdbuf();
    if (old.str() == text) return true;
  }
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::cerr << "usage: orvello_embedgen <folder> <out.cpp> <out.h> <function> [<namespace>]\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path out_cpp = argv[2];
  const fs::path out_h = argv[3];
  const std::string function = argv[4];
  const std::string ns = argc == 6 ? argv[5] : "";

  struct File {
    std::string path;
    std::string bytes;
  };
  std::vector<File> files;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "orvello_embedgen: not a folder: " << root << "\n";
    return 1;
  }
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::string rel = "/" + fs::relative(it->path(), root).generic_string();
    for (unsigned char c : rel) {
      if (c < 0x20 || c == 0x7f || c == '\\') {
        std::cerr << "orvello_embedgen: refusing file name " << rel << "\n";
        return 1;
      }
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    if (!in) {
      std::cerr << "orvello_embedgen: cannot read " << it->path() << "\n";
      return 1;
    }
    files.push_back({rel, data.str()});
  }
  if (ec) {
    std::cerr << "orvello_embedgen: " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });

  std::string open_ns = ns.empty() ? "" : "namespace " + ns + " {\n";
  std::string close_ns = ns.empty() ? "" : "}  // namespace " + ns + "\n";

  std::string h = "// Generated by orvello_embed(); do not edit.\n#pragma once\n\n"
                  "#include \"desktop/shell/assets.h\"\n\n" +
                  open_ns + "const ::orvello::desktop::shell::AssetTable& " + function +
                  "();\n" + close_ns;

  std::string cpp = "// Generated by orvello_embed(); do not edit.\n#include \"" +
                    out_h.filename().string() + "\"\n\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    cpp += "constexpr char kData" + std::to_string(i) + "[] =\n    ";
    AppendLiteral(cpp, files[i].bytes);
    cpp += ";\n";
  }
  cpp += "\nconstexpr ::orvello::desktop::shell::Asset kAssets[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    cpp += "    {";
    AppendLiteral(cpp, files[i].path);
    cpp += ", {kData" + std::to_string(i) + ", " + std::to_string(files[i].bytes.size()) +
           "}, \"" + MimeFor(files[i].path) + "\"},\n";
  }
  if (files.empty()) cpp += "    {},\n";
  cpp += "};\n\n}  // namespace\n\n" + open_ns + "const ::orvello::desktop::shell::AssetTable& " +
         function + "() {\n  static const ::orvello::desktop::shell::AssetTable table(\n" +
         (files.empty() ? std::string("      std::span<const ::orvello::desktop::shell::Asset>());\n")
                        : std::string("      kAssets);\n")) +
         "  return table;\n}\n" + close_ns;

  if (!WriteIfChanged(out_h, h) || !WriteIfChanged(out_cpp, cpp)) {
    std::cerr << "orvello_embedgen: cannot write output\n";
    return 1;
  }
  return 0;
}
