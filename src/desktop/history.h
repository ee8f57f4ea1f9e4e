// A session's history as the page shows it, rebuilt from the session's tape on every call.
//
//   views::SessionLoadView v = loadSessionView(Background(), store.get(), session_id);
//
// Stored messages and tool results become HistoryMessage records in tape order; compaction
// entries, anchors and events are passed over, and so is every entry whose payload does not
// decode. A tool result takes the turn id of the call it answers when that call came earlier
// in the tape. Lines the store could not read come back as warnings with their line numbers
// (never the file's path). A history that cannot be loaded at all is empty, never an error.
#pragma once

#include <string>

#include "base/context.h"
#include "desktop/views/sessions.h"
#include "session/registry.h"
#include "tape/tape.h"

namespace orvello::desktop {

// Blocks on the tape store; ctx ends the load. `store` may be null (an empty history).
views::SessionLoadView loadSessionView(const ContextPtr& ctx, tape::TapeStore* store,
                                       const std::string& session_id);

// The registry's summary as the page sees it (last activity in whole seconds, UTC).
views::SessionSummary sessionSummaryView(const session::Summary& s);

}  // namespace orvello::desktop
