/*
 * Holds the JSON writers for FileInfo and LocalFileAttachment and the reader for
 * LocalFileAttachment, each in the header's field order. Of these fields, only support_error is
 * left out when empty.
 */
#include "desktop/views/workspace_files.h"

namespace orvello::desktop::views {

void WriteJson(json::Writer& w, const FileInfo& v) {
  w.BeginObject();
  w.Field("name", v.name);
  w.Field("rel_path", v.rel_path);
  w.Field("is_dir", v.is_dir);
  w.Field("size", v.size);
  w.EndObject();
}

void WriteJson(json::Writer& w, const LocalFileAttachment& v) {
  w.BeginObject();
  w.Field("name", v.name);
  w.Field("path", v.path);
  w.Field("size", v.size);
  w.Field("mime_type", v.mime_type);
  w.Field("content", v.content);
  w.Field("encoding", v.encoding);
  w.Field("confirmed", v.confirmed);
  w.Field("supported", v.supported);
  w.FieldOmitEmpty("support_error", v.support_error);
  w.EndObject();
}

// The keys read here mirror the ones WriteJson writes, so a record the page hands back decodes to
// what was sent. support_error is read too, even though the writer may leave it out.
void ReadJson(json::ObjectReader& r, LocalFileAttachment& out) {
  r.Get("name", out.name);
  r.Get("path", out.path);
  r.Get("size", out.size);
  r.Get("mime_type", out.mime_type);
  r.Get("content", out.content);
  r.Get("encoding", out.encoding);
  r.Get("confirmed", out.confirmed);
  r.Get("supported", out.supported);
  r.Get("support_error", out.support_error);
}

}  // namespace orvello::desktop::views
