// A build without the encoder tables: no encodings.
#include "tokenizer/tables.h"

namespace orvello::tokenizer::internal {

std::string_view Cl100kTable() { return {}; }
std::string_view O200kTable() { return {}; }

}  // namespace orvello::tokenizer::internal
