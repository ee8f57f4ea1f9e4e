// Byte-pair encodings of model tokenizers ("cl100k_base", "o200k_base"), for counting tokens.
//
//   if (const tokenizer::Encoding* enc = tokenizer::EncodingForModel("gpt-4o")) {
//     size_t n = enc->CountOrdinary(text);
//   }
//
// The rank tables are embedded in the program at build time; a build without them has no
// encodings (GetEncoding answers null) and callers fall back to their estimate. Tables are
// decoded once, on first use, and shared read-only: every call is thread-safe.
//
// Ordinary encoding: special-token texts ("<|endoftext|>") are plain text. Text that is not
// valid UTF-8 is encoded as if each malformed byte were U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvello::tokenizer {

class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual std::string_view Name() const = 0;
  virtual size_t CountOrdinary(std::string_view text) const = 0;
  virtual std::vector<uint32_t> EncodeOrdinary(std::string_view text) const = 0;
};

// The built-in encoding of that name, or nullptr.
const Encoding* GetEncoding(std::string_view name);

// The encoding name that belongs to a model ("" when none does): the name is trimmed and
// lower-cased, and the first matching prefix of the known model families wins.
std::string_view EncodingNameForModel(std::string_view model);

// GetEncoding(EncodingNameForModel(model)); nullptr when none belongs or it is not built in.
const Encoding* EncodingForModel(std::string_view model);

}  // namespace orvello::tokenizer
