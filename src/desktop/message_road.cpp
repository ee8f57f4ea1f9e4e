/*
 * Implements the steps of sending a message that need no host state. These are: filtering the
 * attachments that may go out, the display text with its attachment footer, byte-size formatting,
 * message ids, and a single request for a session title whose reply is cleaned into one line.
 */
#include "desktop/message_road.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "base/text.h"
#include "base/time.h"

namespace orvello::desktop {

std::string newMessageID() { return "ui-" + std::to_string(Now().UnixNano()); }

std::string formatBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  size_t unit = 0;
  // Divides once before testing, so 1536 gives 1.5 KB. 1048575 / 1024 is 1023.999…, under 1024, so
  // it stays KB and prints as 1024.0. unit stops at TB, so 2^50 bytes gives 1024.0 TB.
  for (;;) {
    v /= 1024;
    if (v < 1024 || unit == 3) break;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string displayContentWithAttachments(std::string_view text,
                                          const std::vector<types::Attachment>& attachments) {
  if (attachments.empty()) return std::string(text);
  std::string names;
  int64_t total = 0;
  for (const types::Attachment& a : attachments) {
    // The separator is the ideographic comma, placed only between names.
    if (!names.empty()) names += "、";
    names += a.name;
    // The sizes are summed and only the sum is formatted: 1000 + 2048 = 3048 bytes is about 2.98
    // KB, printed as 3.0 KB.
    total += a.size;
  }
  return std::string(text) + "\n\n附件：" + std::to_string(attachments.size()) + " 个文件，" +
         names + "（总计 " + formatBytes(total) + "）";
}

Result<std::vector<types::Attachment>> keptAttachments(
    const std::vector<views::LocalFileAttachment>& attachments) {
  std::vector<types::Attachment> kept;
  for (const views::LocalFileAttachment& a : attachments) {
    // Attachments without a name or content are skipped before any check, so even an unconfirmed
    // or unsupported one of them causes no error.
    if (a.name.empty() || a.content.empty()) continue;
    // The first attachment that fails ends the call, and none are returned then.
    if (!a.confirmed) {
      return Fail("attachment " + text::Quote(a.name) + " must be confirmed before sending");
    }
    if (!a.supported) {
      if (a.support_error.empty()) {
        return Fail("attachment " + text::Quote(a.name) +
                    " is not supported by the current provider path");
      }
      return Fail("attachment " + text::Quote(a.name) + " is not supported: " + a.support_error);
    }
    kept.push_back({.name = a.name,
                    .mime_type = a.mime_type,
                    .size = a.size,
                    .content = a.content,
                    .encoding = a.encoding});
  }
  return kept;
}

std::string sanitizeTitle(std::string_view in) {
  std::string_view s = text::TrimSpace(in);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  // Fields splits at every run of white space, line feeds included.
  std::string joined;
  for (std::string_view piece : text::Fields(s)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // The cut counts runes, not bytes, so a 70-character CJK title keeps 60 whole characters.
  return std::string(text::TruncateRunes(joined, kTitleMaxRunes));
}

std::string titleInput(std::string_view text) {
  return std::string(text::TruncateBytes(text::TrimSpace(text), kTitleInputBytes));
}

Result<std::string> generateSessionTitle(const ContextPtr& ctx, provider::Provider& provider,
                                         std::string_view text) {
  std::string input = titleInput(text);
  // A blank text returns "" without calling the provider.
  if (input.empty()) return std::string();
  // The 30-second bound is derived from ctx, so cancelling ctx still ends the wait; cancel
  // releases the bound once Complete returns.
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  provider::Request req;
  auto m = std::make_shared<types::Message>();
  m->role = "user";
  m->content = std::move(input);
  req.messages.push_back(std::move(m));
  req.system_prompt = std::string(kTitlePrompt);
  req.max_tokens = kTitleMaxTokens;
  provider::Completion c = provider.Complete(bounded, req);
  cancel();
  // A provider error becomes this call's error.
  if (c.err) return Fail(*c.err);
  // An answer with no response or no message is taken as no title.
  if (!c.response || !c.response->message) return std::string();
  return sanitizeTitle(c.response->message->content);
}

}  // namespace orvello::desktop
