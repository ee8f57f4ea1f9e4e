#include "net/errors.h"

#include <memory>

namespace orvello::net {

Error WithNetDetail(const Error& err, NetError::Kind kind, int sys_errno, int curl_code) {
  auto detail = std::make_shared<NetError>();
  detail->kind = kind;
  detail->sys_errno = sys_errno;
  detail->curl_code = curl_code;
  return err.WithDetail(std::move(detail));
}

}  // namespace orvello::net
