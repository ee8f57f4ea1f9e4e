// The bound methods of the workspace files, local attachments and the git changes view: the
// operations of desktop/workspace on the session registry of the runtime stack and the window.
#include "desktop/app.h"
#include "desktop/workspace/attachments.h"
#include "desktop/workspace/git_changes.h"
#include "desktop/workspace/workspace_files.h"

namespace orvello::desktop {

namespace {

// Git runs of a call end with the window.
ContextPtr WindowContext(const App::Host& h) {
  return h.window != nullptr ? h.window->Ctx() : Background();
}

}  // namespace

void App::bindWorkspaceMethods(shell::Bindings& b) {
  bindMethod(b, "ListWorkspaceFiles", [](const Host& h, std::string id, std::string folder) {
    return workspace::ListWorkspaceFiles(*h.stack->registry(), id, folder);
  });
  bindMethod(b, "ReadWorkspaceFile", [](const Host& h, std::string id, std::string path) {
    return workspace::ReadWorkspaceFile(*h.stack->registry(), id, path);
  });
  bindMethod(b, "DeleteWorkspaceEntry", [](const Host& h, std::string id, std::string path) {
    return workspace::DeleteWorkspaceEntry(*h.stack->registry(), id, path);
  });
  bindMethod(b, "SelectLocalFileAttachment",
             [](const Host& h) { return workspace::SelectLocalFileAttachment(*h.window); });

  bindMethod(b, "ListGitChanges", [](const Host& h, std::string id) {
    return workspace::ListGitChanges(WindowContext(h), *h.stack->registry(), id);
  });
  bindMethod(b, "GetGitFileDiff", [](const Host& h, std::string id, std::string path) {
    return workspace::GetGitFileDiff(WindowContext(h), *h.stack->registry(), id, path);
  });
  bindMethod(b, "RevertGitChange", [](const Host& h, std::string id, std::string path) {
    return workspace::RevertGitChange(WindowContext(h), *h.stack->registry(), id, path);
  });
}

}  // namespace orvello::desktop
