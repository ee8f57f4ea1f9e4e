// Tape lines decoded in a single scan. Nearly every line of a tape has one form: an object
// whose members "kind", "payload" and "created_at" each appear once, the kind and the time
// as plain strings. Such a line is validated, its fields read and the payload's text taken in
// one pass; every other line (and every line with an error) is left to the general reader, so
// results and error texts stay those of json::DecodeInto.
#pragma once

#include <string_view>

#include "tape/tape.h"

namespace orvello::tape::jsonl::internal {

// True with *out set when the line has the common form and decodes exactly as
// json::DecodeInto decodes it; false, with *out untouched, when the general reader must judge
// the line.
bool DecodeEntryLine(std::string_view line, Entry* out);

}  // namespace orvello::tape::jsonl::internal
