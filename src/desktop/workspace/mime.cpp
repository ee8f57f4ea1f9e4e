/*
 * Finds a MIME type for a local file. detectLocalAttachmentMIME lower-cases the extension of the
 * path's last element and looks it up in kExtensions. Only when that lookup fails and the content
 * is non-empty does SniffContentType look at the content, and it reads at most its first 512
 * bytes. Sniffing tries HTML tags first, then the byte-signature tables in a fixed order with the
 * MP4 and WebM checks between them, and last it sorts the bytes into text or octet-stream. Every
 * result is a view into static tables, so no state is shared between calls.
 */
#include "desktop/workspace/mime.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace orvello::desktop::workspace {

namespace {

using namespace std::string_view_literals;

// Extensions and their types: images first (what can be sent directly), then text and code,
// documents, archives, audio and video, fonts.
constexpr auto kExtensions = std::to_array<std::pair<std::string_view, std::string_view>>({
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".avif", "image/avif"},
    {".heic", "image/heic"},
    {".txt", "text/plain"},
    {".log", "text/plain"},
    {".md", "text/markdown"},
    {".markdown", "text/markdown"},
    {".csv", "text/csv"},
    {".tsv", "text/tab-separated-values"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".css", "text/css"},
    {".xml", "text/xml"},
    {".json", "application/json"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".toml", "application/toml"},
    {".ini", "text/plain"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".cjs", "text/javascript"},
    {".jsx", "text/javascript"},
    {".ts", "text/x-typescript"},
    {".tsx", "text/x-typescript"},
    {".py", "text/x-python"},
    {".go", "text/x-go"},
    {".rs", "text/x-rust"},
    {".c", "text/x-c"},
    {".h", "text/x-c"},
    {".cc", "text/x-c++"},
    {".cpp", "text/x-c++"},
    {".cxx", "text/x-c++"},
    {".hpp", "text/x-c++"},
    {".java", "text/x-java"},
    {".kt", "text/x-kotlin"},
    {".swift", "text/x-swift"},
    {".rb", "text/x-ruby"},
    {".php", "application/x-httpd-php"},
    {".sh", "application/x-sh"},
    {".sql", "application/sql"},
    {".pdf", "application/pdf"},
    {".rtf", "application/rtf"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".epub", "application/epub+zip"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tgz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".bz2", "application/x-bzip2"},
    {".xz", "application/x-xz"},
    {".zst", "application/zstd"},
    {".7z", "application/x-7z-compressed"},
    {".rar", "application/vnd.rar"},
    {".jar", "application/java-archive"},
    {".wasm", "application/wasm"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".mkv", "video/x-matroska"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
});

// Sniffing reads no more than this many leading bytes, so a binary byte after offset 512 does not
// keep a file from being called text/plain, as the last sniffing test shows.
constexpr size_t kSniffLength = 512;

// The white space that MatchesHtml and the skip_whitespace signatures step over before their
// pattern.
bool IsWhitespaceByte(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Control bytes that make content binary in the final check. The white space bytes above fall
// outside these ranges, as does 0x1B, because the ranges stop at 0x1A and resume at 0x1C. That is
// why the escape sequence in the plain text test still sniffs as text.
bool IsBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Reads the byte as unsigned so that comparisons with values of 0x80 and above work whether char
// is signed or not.
uint8_t At(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// A byte pattern with its mask (an empty mask compares every byte in full), optionally after
// leading white space.
struct Signature {
  std::string_view pattern;
  // A non-empty mask must be at least as long as pattern, because Matches indexes it at every
  // pattern position.
  std::string_view mask;
  std::string_view type;
  // Only the XML signature sets this, so PDF and the other signatures must start at byte zero.
  bool skip_whitespace = false;
};

// Matches when each pattern byte equals the input byte ANDed with the mask byte at that position,
// so pattern bytes must be zero wherever the mask is zero.
bool Matches(std::string_view input, const Signature& sig) {
  size_t start = 0;
  if (sig.skip_whitespace) {
    while (start < input.size() && IsWhitespaceByte(At(input, start))) ++start;
  }
  // Input shorter than the pattern never matches, so a two-byte "\xFE\xFF" fails the four-byte
  // UTF-16 signature even though the mask ignores the last two bytes.
  if (input.size() - start < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    const uint8_t mask = sig.mask.empty() ? 0xFF : At(sig.mask, i);
    if ((At(input, start + i) & mask) != At(sig.pattern, i)) return false;
  }
  return true;
}

// An HTML tag or comment opening, letters in either case, after leading white space and
// followed by a space or ">".
bool MatchesHtml(std::string_view input, std::string_view tag) {
  size_t start = 0;
  while (start < input.size() && IsWhitespaceByte(At(input, start))) ++start;
  // Using <= guarantees that a byte follows the tag for the terminator check, so input that ends
  // right after "<HTML" is not HTML.
  if (input.size() - start <= tag.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t b = At(input, start + i);
    // Only the input's letters are upper-cased, so the entries in kHtmlTags must be written in
    // upper case; "!" and "-" are compared as they are.
    if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
    if (b != At(tag, i)) return false;
  }
  const uint8_t next = At(input, start + tag.size());
  // The terminator keeps a tag from matching a longer name: "<pre>" matches "<P" in its first two
  // bytes, but 'r' follows, so it falls through to text/plain.
  return next == ' ' || next == '>';
}

// Any match returns text/html, so the order of the entries does not change the result.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",   "<!--",
};

// Markup, PDF, PostScript and byte order marks.
constexpr Signature kTextSignatures[] = {
    {"<?xml", "", "text/xml", true},
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain"},
};

// The WebP entry masks out the four bytes after "RIFF", so any value there matches, such as the
// "\x10\x00\x00\x00" in the test.
constexpr Signature kImageSignatures[] = {
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
};

// The FORM and RIFF entries share one layout: bytes 4 to 7 are masked out, and the four-byte name
// at offset 8 chooses between AIFF, AVI and WAVE.
constexpr Signature kAudioVideoSignatures[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00"
     "WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// The mask is zero everywhere except the last two bytes, so only the bytes after the first 34 are
// compared. Input needs at least 36 bytes, with "LP" at offsets 34 and 35.
constexpr std::string_view kEotPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;
constexpr std::string_view kEotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;

constexpr Signature kFontSignatures[] = {
    {kEotPattern, kEotMask, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
};

constexpr Signature kArchiveSignatures[] = {
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    // The signature of RAR archives of both formats (4.x ends it with 00, 5.0 with 01 00).
    {"Rar!\x1A\x07", "", "application/x-rar-compressed"},
};

// An ISO media file whose "ftyp" box names an MP4 brand.
bool IsMp4(std::string_view s) {
  // The box size, "ftyp" and a three-byte major brand need at least 12 bytes.
  if (s.size() < 12) return false;
  // The first box's size, read big-endian; "\x00\x00\x00\x14" gives 20.
  const uint32_t box = (uint32_t{At(s, 0)} << 24) | (uint32_t{At(s, 1)} << 16) |
                       (uint32_t{At(s, 2)} << 8) | uint32_t{At(s, 3)};
  // The whole box must lie inside the input and its size must be a multiple of four, because
  // brands are scanned in four-byte steps.
  if (s.size() < box || box % 4 != 0) return false;
  if (s.substr(4, 4) != "ftyp") return false;
  if (s.substr(8, 3) == "mp4") return true;
  // Offset 12 is skipped and the compatible brands start at 16. In the 24-byte test box the loop
  // reads "iso" at 16 and "mp4" at 20. Because read stays below box, which is at most s.size(),
  // substr never starts past the end.
  for (size_t read = 16; read < box; read += 4) {
    if (s.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// A Matroska file whose EBML header declares the "webm" document type.
bool IsWebm(std::string_view s) {
  if (s.size() < 4 || s.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  // Looks in the first 38 bytes for the two-byte element ID 0x42 0x82 and acts only on its first
  // occurrence.
  for (size_t i = 4; i + 1 < s.size() && i < 38; ++i) {
    if (At(s, i) != 0x42 || At(s, i + 1) != 0x82) continue;
    i += 2;
    if (i >= s.size()) return false;
    // The element's size is a variable-length integer; its first byte tells its length.
    size_t length = 1;
    // Counts the leading zero bits of the first size byte. For 0x84 the top bit is set, so length
    // is 1; a zero byte stops the count at 8.
    for (uint8_t mask = 0x80; length < 8 && (At(s, i) & mask) == 0; mask >>= 1) ++length;
    i += length;
    while (i < s.size() && At(s, i) == 0) ++i;  // padding before the value
    // In the test input the ID sits at offset 9, the size byte 0x84 at 11 and "webm" at 12, so it
    // matches; "matroska" in the same place does not.
    return i + 4 <= s.size() && s.substr(i, 4) == "webm";
  }
  return false;
}

// Returns the type of the first matching signature in table order, or an empty view. Callers read
// an empty view as no match, which holds because no table entry has an empty type.
std::string_view FirstMatch(std::string_view input, const auto& signatures) {
  for (const Signature& sig : signatures) {
    if (Matches(input, sig)) return sig.type;
  }
  return {};
}

}  // namespace

// A linear search with an exact, case-sensitive comparison, so callers must lower-case the
// extension and keep its dot; the first entry for an extension wins.
std::string_view TypeByExtension(std::string_view ext) {
  auto it = std::find_if(kExtensions.begin(), kExtensions.end(),
                         [&](const auto& entry) { return entry.first == ext; });
  return it == kExtensions.end() ? std::string_view() : it->second;
}

std::string_view SniffContentType(std::string_view content) {
  // substr clamps the length, so shorter content is used whole. An empty head fails every check
  // and ends as text/plain.
  const std::string_view head = content.substr(0, kSniffLength);
  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtml(head, tag)) return "text/html";
  }
  // The tables in the order the rules try them.
  if (auto type = FirstMatch(head, kTextSignatures); !type.empty()) return type;
  if (auto type = FirstMatch(head, kImageSignatures); !type.empty()) return type;
  if (auto type = FirstMatch(head, kAudioVideoSignatures); !type.empty()) return type;
  if (IsMp4(head)) return "video/mp4";
  if (IsWebm(head)) return "video/webm";
  if (auto type = FirstMatch(head, kFontSignatures); !type.empty()) return type;
  if (auto type = FirstMatch(head, kArchiveSignatures); !type.empty()) return type;
  // Only bytes in the binary set count, and bytes above 0x7F are allowed, so UTF-8 text sniffs as
  // text/plain.
  if (std::none_of(head.begin(), head.end(),
                   [](char c) { return IsBinaryDataByte(static_cast<uint8_t>(c)); })) {
    return "text/plain";
  }
  return kOctetStream;
}

std::string detectLocalAttachmentMIME(std::string_view path, std::string_view content) {
  std::string_view last = path;
  // Both separators end an element, so in "C:\p.d\noext" and "/p.d/noext" the dot lies in a folder
  // and no extension is taken.
  if (size_t sep = last.find_last_of("/\\"); sep != std::string_view::npos) {
    last.remove_prefix(sep + 1);
  }
  // The extension runs from the last dot, so "a.tar.gz" gives ".gz", and a name with a leading dot
  // such as ".png" counts as all extension.
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) {
    std::string ext(last.substr(dot));
    // Only ASCII letters are lowered, to match the lower-case keys of kExtensions; "A.JPG" becomes
    // ".jpg".
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (auto type = TypeByExtension(ext); !type.empty()) return std::string(type);
  }
  // Empty content goes straight to octet-stream instead of the text/plain that sniffing an empty
  // head would give.
  if (!content.empty()) return std::string(SniffContentType(content));
  return std::string(kOctetStream);
}

}  // namespace orvello::desktop::workspace
