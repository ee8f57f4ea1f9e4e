/*
 * Supplies key cases for redaction tests, each paired with the text an error should keep. It also
 * builds the echoed message around a key and checks an error's whole cause chain for the key
 * outside "[redacted]" markers.
 */
#include "testing/echoed_key.h"

namespace orvello::testing {

const std::vector<EchoedKey>& EchoedKeys() {
  static const std::vector<EchoedKey> keys = {
      {"a", "bad key a; prompt is too long"},
      {"k", "bad key k; prompt is too long"},
      {"[redacted]", "bad key [redacted]; prompt is too long"},
      {"k3y-8byt", "bad key [redacted]; prompt is too long"},
      {"sk-live-Qm7Zp2Xc9LkR4tVb8NwYe1", "bad key [redacted]; prompt is too long"},
      // Covers the phrase the classifier reads, which must be judged before it is hidden.
      {"is too long", "bad key [redacted]; prompt [redacted]"},
  };
  return keys;
}

std::string EchoedKeyText(std::string_view key) {
  return "bad key " + std::string(key) + "; prompt is too long";
}

bool ChainShowsKey(const Error& err, std::string_view key) {
  constexpr std::string_view kRedacted = "[redacted]";
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    std::string shown = e->Message();
    // Each search restarts at the front, so a marker formed by joining the text around an erased
    // one is removed too.
    for (size_t at; (at = shown.find(kRedacted)) != std::string::npos;) {
      shown.erase(at, kRedacted.size());
    }
    if (shown.find(key) != std::string::npos) return true;
  }
  return false;
}

}  // namespace orvello::testing
