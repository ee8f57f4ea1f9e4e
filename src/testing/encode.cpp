/*
 * Compresses test bodies with zlib and Brotli in a single call each, into buffers sized from the
 * library's worst-case bound. Any library failure aborts the process, so a test never receives a
 * partial body.
 */
#include "testing/encode.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace orvello::testing {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "testing: %s failed\n", what);
  std::abort();
}

}  // namespace

std::string Deflate(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    Die("deflateInit2");
  }
  // The buffer is at least deflateBound plus slack so that one Z_FINISH call can complete; any
  // result other than Z_STREAM_END aborts.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) Die("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Adding 16 to window_bits makes zlib write a gzip header and trailer around the DEFLATE data.
std::string Gzip(std::string_view data) { return Deflate(data, 15 + 16); }

std::string Brotli(std::string_view data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    Die("BrotliEncoderCompress");
  }
  // size now holds the bytes actually written.
  out.resize(size);
  return out;
}

}  // namespace orvello::testing
