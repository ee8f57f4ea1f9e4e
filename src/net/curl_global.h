// libcurl's process-wide initialisation, done once before the first handle is made.
#pragma once

namespace orvello::net::internal {

void EnsureCurlGlobalInit();

}  // namespace orvello::net::internal
