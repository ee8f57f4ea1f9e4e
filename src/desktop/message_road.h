// The pieces of the message road that need no host state: the texts shown for a message with
// attachments, the checks an attachment must pass before it is sent, message ids, and the
// session title the model is asked for after a session's first message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/views/sessions.h"
#include "provider/provider.h"
#include "types/types.h"

namespace orvello::desktop {

// Sent in place of an empty text when only attachments go out.
inline constexpr std::string_view kAttachmentOnlyText = "请参考附件内容。";
inline constexpr std::string_view kTitlePrompt =
    "Generate a short chat title (3-6 words) summarizing the user's first message. Reply with "
    "only the title text, no quotes or punctuation.";
inline constexpr size_t kTitleInputBytes = 500;
inline constexpr int64_t kTitleMaxTokens = 32;
inline constexpr size_t kTitleMaxRunes = 60;

// "ui-" and the current Unix time in nanoseconds.
std::string newMessageID();

// "%d B" below 1024; else "%.1f KB", "MB", "GB", and "TB" for anything larger.
std::string formatBytes(int64_t n);

// The text alone without attachments; else the text, a blank line and the footer
// "附件：<n> 个文件，<names joined by 、>（总计 <formatBytes of the sizes>）".
std::string displayContentWithAttachments(std::string_view text,
                                          const std::vector<types::Attachment>& attachments);

// The attachments that go out: those with a name and content, each confirmed and supported.
// Errors: "attachment %q must be confirmed before sending", "attachment %q is not supported:
// %s", "attachment %q is not supported by the current provider path".
Result<std::vector<types::Attachment>> keptAttachments(
    const std::vector<views::LocalFileAttachment>& attachments);

// Trimmed, quotes at both ends removed, line feeds and runs of white space as single spaces,
// at most 60 characters.
std::string sanitizeTitle(std::string_view text);

// The text the model titles: the trimmed text, cut to at most 500 bytes without splitting a
// character (a split character would make the request invalid UTF-8).
std::string titleInput(std::string_view text);

// Asks the model once (30 s at most, 32 tokens, no tools) for a title of the first message;
// "" without asking for a blank text, or when the model answers nothing. Blocks on the model;
// ctx ends the wait. Errors: the provider's.
Result<std::string> generateSessionTitle(const ContextPtr& ctx, provider::Provider& provider,
                                         std::string_view text);

}  // namespace orvello::desktop
