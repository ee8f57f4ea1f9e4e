/*
 * Writes the two git view records as JSON objects, with fields in declaration order; each field is
 * written even when empty, so every key is always present.
 */
#include "desktop/views/git_changes.h"

namespace orvello::desktop::views {

void WriteJson(json::Writer& w, const GitChange& v) {
  w.BeginObject();
  w.Field("path", v.path);
  w.Field("status", v.status);
  w.EndObject();
}

void WriteJson(json::Writer& w, const GitFileDiff& v) {
  w.BeginObject();
  w.Field("path", v.path);
  w.Field("status", v.status);
  w.Field("old_content", v.old_content);
  w.Field("new_content", v.new_content);
  w.EndObject();
}

}  // namespace orvello::desktop::views
