// The window backend: a GTK window holding one WebKitGTK 4.1 web view (checked on 2.50).
//
// The page is served from the scheme orvello://app/ (secure, CORS-enabled) out of the asset
// table only; its website data (local storage and the like) persists in ShellOptions::data_dir.
// The bridge is a relay script in the script world "orvello-bridge", injected into the top
// frame only, beside the message handler "orvello" that exists in that world alone: the page's
// own scripts never see the handler, and talk to the relay with DOM CustomEvents (the protocol
// in shell.h). Messages from the relay carry a per-launch random token, checked before
// anything else.
//
// All GTK and WebKit work happens on the thread that runs the shell (GTK's main thread).
// Replies, events and tasks of other threads enter one FIFO that an idle source drains in
// batches; what it sends to the page is handed to the relay as function arguments, never
// spliced into script text.
//
// The page stays on orvello://app/: other navigations and every new window are refused, and
// http(s) addresses (or file: addresses of existing folders) go to ShellContext::OpenURL.
// Pickers are GtkFileChooserNative dialogs. Closing the window hides it and starts the
// ordered quit.
#pragma once

#include <memory>

#include "desktop/shell/shell.h"

namespace orvello::desktop::shell::webkit {

std::shared_ptr<WindowBackend> NewWindowBackend();

}  // namespace orvello::desktop::shell::webkit
