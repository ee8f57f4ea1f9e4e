// The records the desktop host answers to the front end about start-up. Like every view
// record of the bound API, they are written with snake_case keys in the order listed here.
#pragma once

#include <string>

#include "base/json.h"

namespace orvello::desktop::views {

// StartupStatus: the phase ("" before start-up, "building", "kernel_wait", "registering",
// "ready" or "failed"), the error that ended start-up (the key is left out when empty) and
// whether every bound method may run.
struct StartupStatusView {
  std::string phase;
  std::string error;
  bool ready = false;

  friend bool operator==(const StartupStatusView&, const StartupStatusView&) = default;
};

void WriteJson(json::Writer& w, const StartupStatusView& v);

}  // namespace orvello::desktop::views
