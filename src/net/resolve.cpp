#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "net/dial.h"
#include "net/errors.h"

namespace orvello::net {
namespace {

Result<std::vector<IPAddr>> Lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    int sys = rc == EAI_SYSTEM ? errno : 0;
    return Fail(WithNetDetail(Error("lookup " + host + ": " + gai_strerror(rc)),
                              NetError::Kind::kResolve, sys));
  }
  std::vector<IPAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IPAddr ip = IPAddr::FromSockaddr(ai->ai_addr);
    if (ip.Valid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

Resolver SystemResolver() {
  return [](const ContextPtr& ctx, std::string_view host) -> Result<std::vector<IPAddr>> {
    if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{*ip};
    if (auto err = ctx->Err()) return Fail(*err);
    auto answer = std::make_shared<OneShot<Result<std::vector<IPAddr>>>>();
    std::thread([answer, name = std::string(host)] { answer->Set(Lookup(name)); }).detach();
    auto got = answer->Wait(ctx);
    if (!got) return Fail(got.error());
    return *got;
  };
}

}  // namespace orvello::net
