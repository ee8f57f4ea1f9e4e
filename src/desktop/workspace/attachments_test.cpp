/*
 * Tests reading picked files into attachments. It covers MIME typing by name or by content, text
 * versus base64, links read through, and refusals of folders, oversize files, FIFOs, devices and
 * missing paths. It also covers the all-or-nothing reading of several paths, the picker route with
 * its cancel and failure, and the support table. PickerWindow is a ShellContext whose PickFiles
 * returns an answer fixed at construction and records the options it was called with.
 */
#include "desktop/workspace/attachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "desktop/workspace/test_support.h"
#include "desktop/workspace/workspace_files.h"

namespace orvello::desktop::views {
// Lets gtest print a failing attachment as its JSON, or "?" when encoding fails.
void PrintTo(const LocalFileAttachment& a, std::ostream* os) { *os << json::Encode(a).value_or("?"); }
}  // namespace orvello::desktop::views

namespace orvello::desktop::workspace {
namespace {

using testsupport::WorkspaceTest;
using views::LocalFileAttachment;

// A window whose file dialog answers what the test scripted and records how it was asked.
class PickerWindow final : public shell::ShellContext {
 public:
  // The same answer, success or failure, is returned on every PickFiles call.
  explicit PickerWindow(Result<std::vector<std::string>> answer) : answer_(std::move(answer)) {}

  const ContextPtr& Ctx() const override { return ctx_; }
  Status Emit(std::string_view, std::string) override { return Ok(); }
  Result<std::string> PickDirectory(const shell::PickOptions&) override { return ""; }
  // Keeps the options so a test can check the title and starting folder the caller passed.
  Result<std::vector<std::string>> PickFiles(const shell::PickOptions& options) override {
    asked_ = options;
    return answer_;
  }
  Status OpenURL(std::string_view) override { return Ok(); }
  Status SetClipboard(std::string) override { return Ok(); }
  void Quit() override {}

  const std::optional<shell::PickOptions>& asked() const { return asked_; }

 private:
  // Ctx answers a background context; every other window call does nothing and succeeds.
  ContextPtr ctx_ = Background();
  Result<std::vector<std::string>> answer_;
  std::optional<shell::PickOptions> asked_;
};

class AttachmentsTest : public WorkspaceTest {};

TEST_F(AttachmentsTest, ReadsTypesAndMarksSupport) {
  const std::string png = Path("pixel.png");
  const std::string pdf = Path("page.pdf");
  std::filesystem::copy_file(ORVELLO_TESTDATA_DIR "/attachments/pixel.png", png);
  std::filesystem::copy_file(ORVELLO_TESTDATA_DIR "/attachments/page.pdf", pdf);
  // An unknown extension with UTF-8 content is expected as text/plain. Its size is 7 because the
  // accented letter takes two bytes.
  Write("notes.weird", "héllo\n");
  // A .pdf name holding plain words is expected to keep application/pdf from its name but utf-8
  // from its content, so it is supported.
  Write("text-named.pdf", "plain words");
  // The explicit length of 10 keeps the embedded zero bytes, which a plain C-string construction
  // would stop at. The case expects content sniffing to give image/gif.
  Write("sniffed.unknownext", std::string("GIF89a\x01\x00\x01\x00", 10));
  // An empty file with an unknown extension is expected as application/octet-stream, yet as utf-8
  // and supported.
  Write("empty.unknownext", "");
  Symlink(png, "link-to-png");

  // The PDF is not text, so it is base64, and application/pdf is not an accepted image type, so it
  // carries kUnsupportedAttachment.
  const LocalFileAttachment unsupported_pdf{
      .name = "page.pdf",
      .path = pdf,
      .size = static_cast<int64_t>(std::filesystem::file_size(pdf)),
      .mime_type = "application/pdf",
      .content = Base64Encode(ReadAbs(pdf)),
      .encoding = "base64",
      .support_error = std::string(kUnsupportedAttachment)};
  struct Case {
    std::string path;
    LocalFileAttachment want;
  };
  const Case cases[] = {
      {png,
       {.name = "pixel.png",
        .path = png,
        .size = 69,
        .mime_type = "image/png",
        .content = Base64Encode(ReadAbs(png)),
        .encoding = "base64",
        .supported = true}},
      {pdf, unsupported_pdf},
      {Path("notes.weird"),
       {.name = "notes.weird",
        .path = Path("notes.weird"),
        .size = 7,
        .mime_type = "text/plain",
        .content = "héllo\n",
        .encoding = "utf-8",
        .supported = true}},
      {Path("text-named.pdf"),
       {.name = "text-named.pdf",
        .path = Path("text-named.pdf"),
        .size = 11,
        .mime_type = "application/pdf",
        .content = "plain words",
        .encoding = "utf-8",
        .supported = true}},
      {Path("sniffed.unknownext"),
       {.name = "sniffed.unknownext",
        .path = Path("sniffed.unknownext"),
        .size = 10,
        .mime_type = "image/gif",
        .content = Base64Encode(std::string("GIF89a\x01\x00\x01\x00", 10)),
        .encoding = "base64",
        .supported = true}},
      {Path("empty.unknownext"),
       {.name = "empty.unknownext",
        .path = Path("empty.unknownext"),
        .mime_type = "application/octet-stream",
        .encoding = "utf-8",
        .supported = true}},
      // A link the user picked is read through; the name and path stay the picked ones.
      {Path("link-to-png"),
       {.name = "link-to-png",
        .path = Path("link-to-png"),
        .size = 69,
        .mime_type = "image/png",
        .content = Base64Encode(ReadAbs(png)),
        .encoding = "base64",
        .supported = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = readLocalFileAttachment(c.path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(AttachmentsTest, Refusals) {
  Write("dir/x", "");
  // One byte over kFileSizeLimit is enough to trigger the limit error.
  Write("big.txt", std::string(kFileSizeLimit + 1, 'a'));
  // Reading the FIFO must fail without waiting for a writer; otherwise the test would hang.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  Symlink(Path("fifo"), "link-to-fifo");
  struct Case {
    std::string path;
    std::string error;
  };
  // Through the link, the expected error names the FIFO's own path, because the read uses
  // RealPath's result. A missing path fails at the stat step.
  const Case cases[] = {
      {"", "source path is required"},
      {Path("dir"), "\"" + Path("dir") + "\" is a directory"},
      {Path("big.txt"), "file exceeds 10485760 byte limit"},
      {Path("fifo"), "open " + Path("fifo") + ": not a regular file"},  // at once
      {Path("link-to-fifo"), "open " + Path("fifo") + ": not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {Path("missing"), "stat " + Path("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = readLocalFileAttachment(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST_F(AttachmentsTest, ReadsEveryPickedFileOrNone) {
  Write("a.txt", "a");
  Write("b.txt", "b");
  auto none = readLocalFileAttachments({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The empty path in the middle is skipped, so two records come back in input order.
  auto two = readLocalFileAttachments({Path("a.txt"), "", Path("b.txt")});
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].content, "a");
  EXPECT_EQ((*two)[1].content, "b");

  // One missing path fails the whole call, and the record already read for a.txt is discarded.
  auto failed = readLocalFileAttachments({Path("a.txt"), Path("missing")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "stat " + Path("missing") + ": no such file or directory");
}

TEST_F(AttachmentsTest, PicksThroughTheWindow) {
  Write("a.txt", "a");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

  PickerWindow picked(std::vector<std::string>{Path("a.txt")});
  auto got = SelectLocalFileAttachment(picked);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "a.txt");
  ASSERT_TRUE(picked.asked());
  EXPECT_EQ(picked.asked()->title, "Attach local files");
  // An empty directory in the options means no starting folder.
  EXPECT_EQ(picked.asked()->directory, "");

  PickerWindow canceled(std::vector<std::string>{});
  auto empty = SelectLocalFileAttachment(canceled);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A picker failure reaches the caller with its message unchanged.
  PickerWindow browser(Fail(std::string(shell::ShellContext::kPickersUnavailable)));
  auto refused = SelectLocalFileAttachment(browser);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), shell::ShellContext::kPickersUnavailable);

  // A picked FIFO fails at once here too, so the picker route never blocks on it.
  PickerWindow fifo(std::vector<std::string>{Path("fifo")});
  auto no_wait = SelectLocalFileAttachment(fifo);
  ASSERT_FALSE(no_wait);
  EXPECT_EQ(no_wait.error().Message(), "open " + Path("fifo") + ": not a regular file");
}

TEST(AttachmentSupportTest, Table) {
  struct Case {
    std::string encoding;
    std::string mime;
    bool want;
  };
  // Only the base64 encoding looks at the MIME type. utf-8 is supported whatever its type, and any
  // other encoding is refused even for an image type.
  const Case cases[] = {
      {"utf-8", "application/pdf", true},  {"base64", "image/png", true},
      {"base64", " IMAGE/JPEG\n", true},   {"base64", "image/gif", true},
      {"base64", "image/webp", true},      {"base64", "image/svg+xml", false},
      {"base64", "image/pngx", false},     {"base64", "application/pdf", false},
      {"other", "image/png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + " " + c.mime);
    // support_error starts as "stale" to show it is overwritten in both outcomes.
    LocalFileAttachment a{.mime_type = c.mime, .encoding = c.encoding, .support_error = "stale"};
    markAttachmentSupport(a);
    EXPECT_EQ(a.supported, c.want);
    EXPECT_EQ(a.support_error, c.want ? "" : kUnsupportedAttachment);
  }
}

}  // namespace
}  // namespace orvello::desktop::workspace
