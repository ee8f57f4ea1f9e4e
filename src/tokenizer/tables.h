// The embedded encoder tables (see make_tables.js for their layout). Empty when the build had
// no tables.
#pragma once

#include <string_view>

namespace orvello::tokenizer::internal {

std::string_view Cl100kTable();
std::string_view O200kTable();

}  // namespace orvello::tokenizer::internal
