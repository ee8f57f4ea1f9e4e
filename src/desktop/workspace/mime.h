// MIME types of local files: by file extension from a built-in table, else by sniffing the
// content with the rules for an unknown type of the WHATWG MIME Sniffing standard.
#pragma once

#include <string>
#include <string_view>

namespace orvello::desktop::workspace {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The type registered for an extension (with its dot, lower-case, such as ".png"); "" for an
// extension the table does not hold. No system file is consulted.
std::string_view TypeByExtension(std::string_view ext);

// The type the content sniffing rules find for the content's first 512 bytes: markup, PDF and
// PostScript, a byte order mark, image, audio and video, font and archive signatures, then
// "text/plain" when no binary byte occurs, else "application/octet-stream".
std::string_view SniffContentType(std::string_view content);

// detectLocalAttachmentMIME: the type of the extension of path's last element (from its last
// "."; "/" and "\" both end an element), else for non-empty content the sniffed type, else
// "application/octet-stream".
std::string detectLocalAttachmentMIME(std::string_view path, std::string_view content);

}  // namespace orvello::desktop::workspace
