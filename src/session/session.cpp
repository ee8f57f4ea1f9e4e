/*
 * Derives a session id by hashing the absolute, cleaned workspace path with the channel and chat
 * id, separated by 0x1F, and keeping 16 hex digits.
 */
#include "session/session.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/hash.h"
#include "base/path.h"

namespace orvello::session {

namespace {

// The workspace made absolute and cleaned; "." when the current folder cannot be read.
std::string AbsWorkspace(std::string_view workspace) {
  if (!workspace.empty() && workspace.front() == '/') return path::Clean(workspace);
  std::string cwd(4096, '\0');
  // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles from 4096 until
  // the path fits; any other error gives up.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return ".";
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return path::Join(cwd, workspace);
}

}  // namespace

std::string ID(std::string_view workspace, std::string_view channel, std::string_view chat_id) {
  std::string text = AbsWorkspace(workspace);
  text.push_back('\x1f');
  text.append(channel);
  text.push_back('\x1f');
  text.append(chat_id);
  return Md5Hex(text).substr(0, 16);
}

}  // namespace orvello::session
