// WWW-Authenticate header values: the challenges a server answers a refused request with
// (RFC 9110, section 11.6.1), and whether a 403 asks for authorisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mcpclient/session.h"

namespace orvello::mcpclient {

struct Challenge {
  std::string scheme;
  std::string token68;  // the credentials-like form ("Negotiate abc=="), if used
  std::vector<std::pair<std::string, std::string>> params;  // names as sent

  // The first value of a parameter (names compare without regard to case), if present.
  std::optional<std::string> Param(std::string_view name) const;
};

// Every challenge of the header values, in order. Errors read
// `invalid WWW-Authenticate header: <what> at offset N`.
Result<std::vector<Challenge>> ParseWWWAuthenticate(const std::vector<std::string>& values);

// Whether a refusal counts as a request for authorisation: only a 403 does, unless its
// challenges say the token lacks scope (an insufficient_scope error before any Bearer
// challenge). A header that does not parse, or holds no challenge, counts.
bool shouldTreatForbiddenAsOAuthChallenge(const Refusal* response);

}  // namespace orvello::mcpclient
