// Content encodings for test servers: bodies compressed the way HTTP peers send them.
#pragma once

#include <string>
#include <string_view>

namespace orvello::testing {

// One gzip member.
std::string Gzip(std::string_view data);
// DEFLATE in the zlib wrapper (window_bits 15) or raw (window_bits -15).
std::string Deflate(std::string_view data, int window_bits);
std::string Brotli(std::string_view data);

}  // namespace orvello::testing
