// Sessions: the rule that names a conversation. A session id is derived from where the
// conversation happens (the workspace folder), on which surface (the channel name) and with
// whom (the chat id), so every surface finds the same session for the same three texts.
#pragma once

#include <string>
#include <string_view>

namespace orvello::session {

// The session id of (workspace, channel, chat id): the first 16 lower-case hexadecimal digits
// of the MD5 digest of the absolute, cleaned workspace path, the channel name and the chat id,
// joined by the unit separator (0x1F). A relative workspace is made absolute against the
// current folder (an empty one is the current folder itself); no links are resolved and
// letter case is kept. When the current folder cannot be read, "." stands for the workspace.
// Never fails. Thread safety: thread-safe.
std::string ID(std::string_view workspace, std::string_view channel, std::string_view chat_id);

}  // namespace orvello::session
