// What the two provider stream targets share: reading a stream to its end.
#pragma once

#include <cstdlib>
#include <string>

#include "provider/provider.h"

namespace orvello::fuzz {

// Reads chunks until the stream ends or fails; an error text holding `key` stops the program.
inline void DrainStream(provider::StreamPtr s, const std::string& key) {
  for (int i = 0; i < 100000; ++i) {
    auto chunk = s->Recv();
    if (chunk) continue;
    if (chunk.error().Message().find(key) != std::string::npos) std::abort();
    break;
  }
  (void)s->Close();
}

}  // namespace orvello::fuzz
