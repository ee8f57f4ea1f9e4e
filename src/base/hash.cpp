/*
 * Wraps OpenSSL EVP digests for one-shot and streaming SHA-256 and for SHA-1 and MD5 hex, and
 * implements base64 in a padded standard alphabet and an unpadded URL alphabet. Both share one
 * encoder, and both are decoded by Decode, which calls DecodeQuantum repeatedly. DecodeQuantum
 * advances a shared input index, appends up to three bytes per group and stops at the first error,
 * reporting an input byte offset. Any digest failure aborts the process instead of returning an
 * error.
 */
#include "base/hash.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace orvello {
namespace {

// size is filled in by EVP_Digest (32 for SHA-256); a null md or a failed digest aborts.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) {
    // Only an allocation failure inside the crypto library gets here.
    std::fputs("orvello: message digest failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

[[noreturn]] void DigestFailed() {
  std::fputs("orvello: message digest failed\n", stderr);
  std::abort();
}

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// In decode, 0xFF marks every byte outside the alphabet, '=', '\r' and '\n' included;
// DecodeQuantum then treats those three specially.
struct Encoding {
  std::string_view alphabet;
  bool padded;
  std::array<unsigned char, 256> decode{};

  // constexpr, so kStd and kRawURL are built at compile time.
  constexpr Encoding(std::string_view a, bool p) : alphabet(a), padded(p) {
    decode.fill(0xFF);
    for (size_t i = 0; i < alphabet.size(); i++) {
      decode[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
  }
};

constexpr Encoding kStd(kStdAlphabet, true);
constexpr Encoding kRawURL(kURLAlphabet, false);

std::string Encode(const Encoding& enc, std::string_view src) {
  std::string out;
  // This is the padded length, for example 4 bytes give (4+2)/3*4 = 8; for the unpadded form it is
  // an upper bound.
  out.reserve((src.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of 3 bytes forms 24 bits, which are split into four 6-bit indices.
  for (; i + 3 <= src.size(); i += 3) {
    const uint32_t v = static_cast<unsigned char>(src[i]) << 16 |
                       static_cast<unsigned char>(src[i + 1]) << 8 |
                       static_cast<unsigned char>(src[i + 2]);
    out.push_back(enc.alphabet[v >> 18 & 0x3F]);
    out.push_back(enc.alphabet[v >> 12 & 0x3F]);
    out.push_back(enc.alphabet[v >> 6 & 0x3F]);
    out.push_back(enc.alphabet[v & 0x3F]);
  }
  const size_t rest = src.size() - i;
  if (rest == 0) return out;
  // A tail of 1 or 2 bytes: for "f" (0x66), v is 0x660000, whose indices 25 and 32 give "Zg", then
  // "==" makes "Zg==".
  uint32_t v = static_cast<unsigned char>(src[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(src[i + 1]) << 8;
  out.push_back(enc.alphabet[v >> 18 & 0x3F]);
  out.push_back(enc.alphabet[v >> 12 & 0x3F]);
  if (rest == 2) {
    out.push_back(enc.alphabet[v >> 6 & 0x3F]);
    if (enc.padded) out.push_back('=');
  } else if (enc.padded) {
    out.append("==");
  }
  return out;
}

Error Corrupt(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

// Decodes one group of up to four symbols starting at si, mirroring the lenient
// (non-strict) decoder whose error offsets stored texts and users already know.
Status DecodeQuantum(const Encoding& enc, std::string_view src, size_t& si, std::string& out) {
  unsigned char dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  std::optional<Error> trailing;
  // j counts the symbols of this group; a newline undoes its increment, so it takes no slot.
  for (int j = 0; j < 4; j++) {
    // At the end of input: j==0 means no group is left; one symbol can never form a byte, and the
    // padded form needs whole groups. The offset si - j is the group's start, so "Zg" in the
    // standard form reports 0.
    if (src.size() == si) {
      if (j == 0) return Ok();
      if (j == 1 || enc.padded) return Fail(Corrupt(si - j));
      // The unpadded form may end after 2 or 3 symbols, which give 1 or 2 bytes.
      dlen = j;
      break;
    }
    const char in = src[si];
    si++;
    const unsigned char value = enc.decode[static_cast<unsigned char>(in)];
    if (value != 0xFF) {
      dbuf[j] = value;
      continue;
    }
    if (IsNewline(in)) {
      j--;
      continue;
    }
    // Outside the alphabet and not a newline: in the URL form even '=' fails here, and the offset
    // is that byte's index ("Zg==" reports 2).
    if (!enc.padded || in != '=') return Fail(Corrupt(si - 1));
    // Padding: it may only complete a group of two or three symbols.
    if (j == 0 || j == 1) return Fail(Corrupt(si - 1));
    // After two symbols a second '=' must follow, newlines aside; "Zg=" ends first and reports 3,
    // the input length.
    if (j == 2) {
      while (si < src.size() && IsNewline(src[si])) si++;
      if (si == src.size()) return Fail(Corrupt(src.size()));
      if (src[si] != '=') return Fail(Corrupt(si - 1));
      si++;
    }
    while (si < src.size() && IsNewline(src[si])) si++;
    // Data after the padding is an error at its index ("Zg==Zg==" reports 4), but this group's
    // bytes are still appended before failing.
    if (si < src.size()) trailing = Corrupt(si);
    // j symbols give j-1 bytes: 2 give 1, 3 give 2.
    dlen = j;
    break;
  }
  // The four 6-bit values are joined into 24 bits; unused slots stay zero.
  const uint32_t v = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                     uint32_t{dbuf[3]};
  const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  // A full group has dlen 4 and yields 3 bytes.
  out.append(bytes, dlen - 1);
  if (trailing) return Fail(*trailing);
  return Ok();
}

Result<std::string> Decode(const Encoding& enc, std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  // Each call consumes at least one input byte while si is below the size, so the loop always
  // ends.
  while (si < src.size()) {
    if (auto st = DecodeQuantum(enc, src, si, out); !st) return Fail(st.error());
  }
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }
std::string Sha1Hex(std::string_view data) { return HexEncode(Digest(EVP_sha1(), data)); }
std::string Md5Hex(std::string_view data) { return HexEncode(Digest(EVP_md5(), data)); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode(kStd, bytes); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(kStd, text); }
std::string Base64URLEncode(std::string_view bytes) { return Encode(kRawURL, bytes); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(kRawURL, text); }

// ctx_ is a void* holding the EVP_MD_CTX, and each member casts it back; a failed allocation or
// initialisation aborts.
Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) DigestFailed();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Update(std::string_view data) {
  // Empty pieces are skipped without calling into OpenSSL.
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    DigestFailed();
  }
}

std::string Sha256Hasher::Finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Initialising again right after the final step is what lets the same hasher begin a new digest
  // after Finish.
  if (EVP_DigestFinal_ex(ctx, out, &size) != 1 ||
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    DigestFailed();
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Sha256Hasher::FinishHex() { return HexEncode(Finish()); }

}  // namespace orvello
