// File-system errors as values. Their texts follow one pattern everywhere:
//   "open /x/y: permission denied"            (PathError: operation, path, cause)
//   "rename /x/y.tmp /x/y: is a directory"    (LinkError: operation, both paths, cause)
// The cause is the system's message for the errno with its first letter lower-cased. The
// errno stays reachable through PathErrorDetail, so callers test conditions with IsNotExist
// or the code rather than the text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvello {

struct PathErrorDetail : ErrorDetail {
  PathErrorDetail(std::string op, std::string path, int code)
      : op(std::move(op)), path(std::move(path)), code(code) {}
  std::string op;
  std::string path;  // for a LinkError, the old path
  int code;          // errno
};

// "no such file or directory" for ENOENT; "errno N" for a code the system does not know.
std::string ErrnoText(int code);

Error PathError(std::string_view op, std::string_view path, int code);
Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                int code);

// The errno of the first PathError/LinkError along the chain of causes, or 0.
int ErrnoOf(const Error& err);
// True when the error comes from a path that does not exist (ENOENT).
bool IsNotExist(const Error& err);

}  // namespace orvello
