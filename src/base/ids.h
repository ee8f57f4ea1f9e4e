// Random bytes, identifiers and the process-wide jitter generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvello {

// n bytes from the kernel's cryptographic random source (getrandom(2)).
Result<std::string> RandomBytes(size_t n);

// nbytes random bytes as 2*nbytes lower-case hexadecimal digits.
Result<std::string> RandomHex(size_t nbytes);

// 16 lower-case hexadecimal digits from 8 random bytes. Should the random source fail, the
// answer is the current Unix time in nanoseconds as 16 hexadecimal digits instead: still
// unique enough for naming things, but predictable, so never use it as a secret.
std::string NewRandomID();

// A version 4 UUID in lower-case canonical form, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
// Should the cryptographic source fail, the random bits come from the process generator.
std::string NewUUID();

// Process-wide pseudo-random numbers for jitter and the like; not cryptographic. Thread-safe.
// RandomInt64n answers a uniform number in [0, n), or 0 when n <= 0.
int64_t RandomInt64n(int64_t n);
uint64_t RandomUint64();

}  // namespace orvello
