/*
 * Writes StartupStatusView as a JSON object in field order and leaves out "error" when it is
 * empty.
 */
#include "desktop/views/startup.h"

namespace orvello::desktop::views {

void WriteJson(json::Writer& w, const StartupStatusView& v) {
  w.BeginObject();
  w.Field("phase", v.phase);
  w.FieldOmitEmpty("error", v.error);
  w.Field("ready", v.ready);
  w.EndObject();
}

}  // namespace orvello::desktop::views
