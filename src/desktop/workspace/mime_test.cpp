/*
 * Table-driven tests of the sniffing rules and of extension-first detection. Each case runs under
 * SCOPED_TRACE with its name or path, so a failing EXPECT_EQ names its case, and the remaining
 * cases still run after a failure.
 */
#include "desktop/workspace/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace orvello::desktop::workspace {
namespace {

using namespace std::string_literals;

// Each expected type comes from the first rule that applies in SniffContentType's order. Content
// that no rule claims ends as text/plain or octet-stream, depending on whether its first 512 bytes
// hold a binary byte. So "ftyp without an mp4 brand" and "matroska other than webm" land on
// octet-stream because of their NUL and 0x1A bytes.
TEST(MimeTest, SniffingTable) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // Cases with NUL bytes use the "s" suffix, because building a std::string from a plain character
  // pointer would stop at the first NUL and shorten the content.
  const Case cases[] = {
      {"doctype after white space", " \n<!doctype html><html>", "text/html"},
      {"tag in any case", "<HtMl>", "text/html"},
      {"comment", "<!-- x -->", "text/html"},
      {"tag needs a terminator", "<bogus>", "text/plain"},
      {"tag prefix of a longer name", "<pre>", "text/plain"},
      {"xml", "\t<?xml version=\"1.0\"?>", "text/xml"},
      {"pdf", "%PDF-1.7\n\xe2\xe3", "application/pdf"},
      {"pdf only at the start", " %PDF-1.7", "text/plain"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"gif", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"bmp", "BM\x00\x01"s, "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"mp3 with tag", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp4 major brand", "\x00\x00\x00\x14" "ftypmp42\x00\x00\x00\x00isom"s, "video/mp4"},
      {"mp4 compatible brand", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isommp41"s, "video/mp4"},
      {"ftyp without an mp4 brand", "\x00\x00\x00\x10" "ftypqt  \x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"matroska other than webm", "\x1A\x45\xDF\xA3\x42\x82\x88matroska"s,
       "application/octet-stream"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"truetype", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"opentype", "OTTO\x00\x0A"s, "font/otf"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"plain text", "hello, world\n\ttabs and \r\n line ends\x1B[0m", "text/plain"},
      {"text with a NUL", "hello\x00world"s, "application/octet-stream"},
      {"binary after the first 512 bytes", std::string(512, 'a') + "\x00"s, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffContentType(c.content), c.want);
  }
}

TEST(MimeTest, ByExtensionThenContent) {
  struct Case {
    std::string path;
    std::string content;
    std::string want;
  };
  // A known extension wins over the content, as "not an image" under ".png" shows. Only unknown or
  // missing extensions reach the content, and an unknown extension with empty content gets
  // octet-stream.
  const Case cases[] = {
      {"/p/a.png", "not an image", "image/png"},
      {"/p/A.JPG", "", "image/jpeg"},
      {"/p/a.jpeg", "", "image/jpeg"},
      {"/p/a.gif", "", "image/gif"},
      {"/p/a.WebP", "", "image/webp"},
      {"/p/report.pdf", "", "application/pdf"},
      {"/p/notes.md", "", "text/markdown"},
      {"/p/main.go", "", "text/x-go"},
      {"/p/a.tar.gz", "", "application/gzip"},
      // Unknown extensions and names without one are sniffed.
      {"/p/page.unknownext", "<html><body>", "text/html"},
      {"/p/Makefile", "all:\n\ttrue\n", "text/plain"},
      {"/p.d/noext", "\x89PNG\r\n\x1A\n", "image/png"},  // a dot in a folder is no extension
      {"C:\\p.d\\noext", "%PDF-1.4", "application/pdf"},  // nor behind a backslash
      {"/p/empty.unknownext", "", "application/octet-stream"},
      {"/p/.png", "", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(detectLocalAttachmentMIME(c.path, c.content), c.want);
  }
}

}  // namespace
}  // namespace orvello::desktop::workspace
