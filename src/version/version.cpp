#include "version/version.h"

#include <mutex>

#ifndef ORVELLO_BUILD_VERSION
#define ORVELLO_BUILD_VERSION ""
#endif

namespace orvello::version {
namespace {

// Set runs once before other threads start; the lock only keeps a late Set well defined.
std::mutex mu;
std::string& Value() {
  static std::string value = "dev";  // guarded by mu
  return value;
}

}  // namespace

void Set(std::string value) {
  if (value.empty()) return;
  std::lock_guard lock(mu);
  Value() = std::move(value);
}

std::string Get() {
  std::lock_guard lock(mu);
  return Value();
}

std::string_view BuildVersion() { return ORVELLO_BUILD_VERSION; }

}  // namespace orvello::version
