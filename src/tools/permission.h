// Permission classes of tool calls: what a call may do, and whether that needs the user's
// confirmation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvello::tools {

// A text naming what a tool call may do; the empty text means the call has no class.
using PermissionClass = std::string;

inline constexpr std::string_view kPermissionReadWorkspace = "read_workspace";
inline constexpr std::string_view kPermissionWriteWorkspace = "write_workspace";
inline constexpr std::string_view kPermissionShellRead = "shell_read";
inline constexpr std::string_view kPermissionShellWrite = "shell_write";
inline constexpr std::string_view kPermissionNetwork = "network";
inline constexpr std::string_view kPermissionSharedState = "shared_state";
inline constexpr std::string_view kPermissionDestructive = "destructive";

// The classification of one tool call; every key is left out when empty.
struct PermissionAssessment {
  PermissionClass permission_class;  // "class"
  std::string reason;
  std::vector<std::string> affected_paths;
  bool confirm = false;  // the call needs the user's confirmation
  std::string summary;

  friend bool operator==(const PermissionAssessment&, const PermissionAssessment&) = default;
};

// True exactly for "destructive", "shell_write", "write_workspace" and "shared_state"
// (compared as they are: no trimming, no case folding).
bool NeedsConfirmation(std::string_view permission_class);

void WriteJson(json::Writer& w, const PermissionAssessment& v);
void ReadJson(json::ObjectReader& r, PermissionAssessment& out);

}  // namespace orvello::tools
