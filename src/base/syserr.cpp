/*
 * Builds errno-based errors whose text reads "op path: cause", or "op old new: cause" for two
 * paths. Each carries a PathErrorDetail with op, path and code, so ErrnoOf and IsNotExist get the
 * errno back from an Error without parsing its text.
 */
#include "base/syserr.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace orvello {

std::string ErrnoText(int code) {
  // strerrordesc_np is untranslated and thread-safe, unlike strerror.
  const char* desc = strerrordesc_np(code);
  // An unknown code such as 9999 gives "errno 9999".
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(code);
  std::string text(desc);
  // Only the first letter is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

Error WithErrno(std::string text, std::string_view op, std::string_view path, int code) {
  return Error(std::move(text))
      .WithDetail(std::make_shared<PathErrorDetail>(std::string(op), std::string(path), code));
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int code) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(code));
  return WithErrno(std::move(text), op, path, code);
}

Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                int code) {
  std::string text;
  text.append(op).append(" ").append(old_path).append(" ").append(new_path).append(": ");
  text.append(ErrnoText(code));
  // The detail records only old_path.
  return WithErrno(std::move(text), op, old_path, code);
}

int ErrnoOf(const Error& err) {
  const auto* detail = As<PathErrorDetail>(err);
  // 0 when As finds no PathErrorDetail on the error, so IsNotExist is then false.
  return detail != nullptr ? detail->code : 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace orvello
