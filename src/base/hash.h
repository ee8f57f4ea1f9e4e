// Digests, hexadecimal and base64 texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvello {

// The raw 32-byte SHA-256 digest of data.
std::string Sha256(std::string_view data);
// SHA-256 over data given in pieces (a file read in blocks, a download as it arrives).
// Thread safety: one thread at a time.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  // The raw 32-byte digest of everything given; the hasher starts over afterwards.
  std::string Finish();
  // Finish() as lower-case hexadecimal.
  std::string FinishHex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Lower-case hexadecimal digests.
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);

// Standard alphabet with "=" padding. Decoding skips "\r" and "\n" and fails with
// "illegal base64 data at input byte N" on anything else that does not belong.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding; decoding refuses "=".
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace orvello
