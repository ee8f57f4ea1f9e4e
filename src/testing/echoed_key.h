// Cases for tests of how errors hide an API key that a peer echoes back: keys of every length,
// keys that occur in "[redacted]" and one that covers a phrase an error classifier reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvello::testing {

struct EchoedKey {
  std::string key;
  // What an error keeps of EchoedKeyText(key): keys shorter than 8 bytes stay, longer ones
  // become "[redacted]".
  std::string want;
};

const std::vector<EchoedKey>& EchoedKeys();

// "bad key <key>; prompt is too long": a text that echoes the key and says the request did
// not fit the context window.
std::string EchoedKeyText(std::string_view key);

// Whether a text along err's causes shows key anywhere but inside a "[redacted]".
bool ChainShowsKey(const Error& err, std::string_view key);

}  // namespace orvello::testing
