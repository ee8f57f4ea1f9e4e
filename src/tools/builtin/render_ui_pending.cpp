// Until the template data rules and the group land, a template accepts any data value that is
// given, and version 4 is refused.
#include "tools/builtin/render_ui_internal.h"

namespace orvello::tools::builtin::renderui {

namespace {

Status RequireData(const V3Request& req) {
  if (!req.data.present()) return Fail(std::string(Trim(req.template_name)) + " data is required");
  return Ok();
}

}  // namespace

Status ValidateComparisonExplorer(const V3Request& req) { return RequireData(req); }
Status ValidateActionReviewPanel(const V3Request& req) { return RequireData(req); }
Status ValidateDiffReviewPanel(const V3Request& req) { return RequireData(req); }
Status ValidateProcessExplorer(const V3Request& req) { return RequireData(req); }
Status ValidateStructureExplorer(const V3Request& req) { return RequireData(req); }
Status ValidateStructureCard(const V3Request& req) { return RequireData(req); }
Status ValidateResearchDashboard(const V3Request& req) { return RequireData(req); }
Status ValidateDataSliceExplorer(const V3Request& req) { return RequireData(req); }
Status ValidateIncidentTraceExplorer(const V3Request& req) { return RequireData(req); }

Result<std::string> RunV4(json::ObjectReader& r) {
  return Fail("render_ui version 4 is not available yet");
}

}  // namespace orvello::tools::builtin::renderui
