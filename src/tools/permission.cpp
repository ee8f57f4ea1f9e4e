/*
 * Holds the permission helpers. NeedsConfirmation matches a class against four of the class
 * constants by exact comparison. WriteJson and ReadJson map a PermissionAssessment to and from a
 * JSON object, with permission_class under the key "class".
 */
#include "tools/permission.h"

namespace orvello::tools {

bool NeedsConfirmation(std::string_view permission_class) {
  // Plain string_view equality, so the empty class and any variant in case or spacing give false.
  return permission_class == kPermissionDestructive || permission_class == kPermissionShellWrite ||
         permission_class == kPermissionWriteWorkspace ||
         permission_class == kPermissionSharedState;
}

void WriteJson(json::Writer& w, const PermissionAssessment& v) {
  // FieldOmitEmpty drops empty strings, an empty path list and a false confirm, so a default
  // assessment encodes as {}.
  w.BeginObject()
      .FieldOmitEmpty("class", v.permission_class)
      .FieldOmitEmpty("reason", v.reason)
      .FieldOmitEmpty("affected_paths", v.affected_paths)
      .FieldOmitEmpty("confirm", v.confirm)
      .FieldOmitEmpty("summary", v.summary)
      .EndObject();
}

// Reads the same keys as WriteJson writes; a key that is absent leaves its field at the default.
void ReadJson(json::ObjectReader& r, PermissionAssessment& out) {
  r.Get("class", out.permission_class);
  r.Get("reason", out.reason);
  r.Get("affected_paths", out.affected_paths);
  r.Get("confirm", out.confirm);
  r.Get("summary", out.summary);
}

}  // namespace orvello::tools
