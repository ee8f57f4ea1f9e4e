// Package-internal: quick readers of the two payloads a rebuilt context is mostly made of,
// the "message" and "tool_result" entries of the tape. Rebuilding a context decodes every
// payload of the window once more after the store has parsed the lines; these readers do it
// in one pass without a document tree.
//
// They take the text exactly as the general decoder (json::Decode) would, or give up: they
// answer false for anything they do not handle (null members, unknown or repeated keys,
// numbers that are not plain integers, malformed UTF-8, lone surrogates, invalid JSON), and
// the caller then decodes the text the general way, which also gives the error texts.
#pragma once

#include <string_view>

#include "tape/tape.h"

namespace orvello::agent {

bool readMessagePayload(std::string_view text, tape::MessagePayload& out);
bool readToolResultPayload(std::string_view text, tape::ToolResultPayload& out);

}  // namespace orvello::agent
