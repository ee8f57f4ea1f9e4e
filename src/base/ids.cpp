/*
 * Produces random bytes, hex strings, identifiers and UUIDs from the kernel's getrandom source,
 * and serves non-cryptographic numbers from one process-wide Mersenne Twister engine. RandomHex,
 * NewRandomID and NewUUID all start from RandomBytes. When it fails, NewRandomID falls back to the
 * clock and NewUUID to the shared engine. The engine is built on first use and guarded by its
 * mutex, so RandomInt64n and RandomUint64 may be called from any thread.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

#include "base/time.h"

namespace orvello {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the high nibble of each byte first, so 0xA7 becomes "a7" and the output is always twice
// the input length.
std::string ToHex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0xF]);
  }
  return out;
}

struct ProcessRandom {
  std::mutex mu;
  std::mt19937_64 engine;  // guarded by mu

  ProcessRandom() {
    // The clock value seeds the engine only if RandomBytes fails; otherwise both words are
    // overwritten with kernel bytes.
    uint64_t words[2] = {static_cast<uint64_t>(Now().UnixNano()), 0};
    if (auto bytes = RandomBytes(sizeof(words))) std::memcpy(words, bytes->data(), sizeof(words));
    // seed_seq takes 32-bit values, so each 64-bit word is split into its low and high halves.
    std::seed_seq seed{static_cast<uint32_t>(words[0]), static_cast<uint32_t>(words[0] >> 32),
                       static_cast<uint32_t>(words[1]), static_cast<uint32_t>(words[1] >> 32)};
    engine.seed(seed);
  }
};

ProcessRandom& Process() {
  // Built once on the first call; static local initialisation is thread-safe, so concurrent first
  // callers seed it only once.
  static ProcessRandom random;
  return random;
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  // getrandom may return fewer bytes than asked, so the loop resumes at the filled offset; an
  // interrupted call is retried rather than reported.
  while (filled < n) {
    const ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("read random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

Result<std::string> RandomHex(size_t nbytes) {
  auto bytes = RandomBytes(nbytes);
  if (!bytes) return Fail(bytes.error());
  return ToHex(*bytes);
}

std::string NewRandomID() {
  if (auto hex = RandomHex(8)) return *std::move(hex);
  const auto nanos = static_cast<uint64_t>(Now().UnixNano());
  std::string out(16, '0');
  // Nibble i comes from bits 60-4i, most significant first, so the digits read as the nanosecond
  // count in big-endian hex.
  for (int i = 0; i < 16; i++) out[i] = kHexDigits[(nanos >> (60 - 4 * i)) & 0xF];
  return out;
}

std::string NewUUID() {
  std::string bytes;
  if (auto random = RandomBytes(16)) {
    bytes = *std::move(random);
  } else {
    bytes.resize(16);
    const uint64_t hi = RandomUint64();
    const uint64_t lo = RandomUint64();
    std::memcpy(bytes.data(), &hi, 8);
    std::memcpy(bytes.data() + 8, &lo, 8);
  }
  // Only the high nibble of byte 6 and the top two bits of byte 8 are forced; the other 122 bits
  // stay random.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = ToHex(bytes);
  std::string out;
  out.reserve(36);
  // Groups of 8, 4, 4, 4 and 12 hex digits with four dashes give the 36-character canonical form.
  out.append(hex, 0, 8).append(1, '-');
  out.append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-');
  out.append(hex, 20, 12);
  return out;
}

int64_t RandomInt64n(int64_t n) {
  if (n <= 0) return 0;
  ProcessRandom& random = Process();
  // The distribution keeps no shared state, so only the engine draw needs the lock.
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard lock(random.mu);
  return dist(random.engine);
}

uint64_t RandomUint64() {
  ProcessRandom& random = Process();
  std::lock_guard lock(random.mu);
  return random.engine();
}

}  // namespace orvello
