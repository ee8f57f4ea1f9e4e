// Content-Encoding decoders over a body.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "net/reader.h"

namespace orvello::net {

// A reader that decodes `src` (which must outlive it) by the Content-Encoding value
// `encoding`, trimmed and lower-cased: "" and "identity" pass the bytes through, "gzip"
// (also several concatenated members), "deflate" (a raw DEFLATE stream, or one in the zlib
// wrapper that the HTTP standard actually names, told apart by its two-byte header) and "br".
// Any other value, a list of several codings included, fails with
// `unsupported content encoding "<value>"`. A stream cut off before its end reads as
// "unexpected EOF".
Result<std::unique_ptr<Reader>> NewDecodingReader(std::string_view encoding, Reader& src);

}  // namespace orvello::net
