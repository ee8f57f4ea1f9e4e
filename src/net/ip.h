// IP addresses as values: parsed from text, taken from socket addresses, compared, printed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace orvello::net {

class IPAddr {
 public:
  // The absent address: no family, prints as "".
  IPAddr() = default;
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes);
  // From an AF_INET or AF_INET6 socket address; absent for any other family.
  static IPAddr FromSockaddr(const sockaddr* sa);

  // IPv4 only in dotted decimal with four parts, each 0..255 without leading zeros; IPv6 in
  // the usual notations (with an embedded IPv4 tail), without brackets and without zone.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool Valid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv4 address written in IPv6 form (::ffff:a.b.c.d) as that IPv4 address; any other
  // address unchanged.
  IPAddr Unmap() const;

  // 4 or 16 significant bytes.
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }

  // "192.0.2.1", "2001:db8::1" (RFC 5952 form); "" for the absent address.
  std::string String() const;
  // As the host part of a URL or a "host:port" text: IPv6 in brackets.
  std::string HostText() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  uint8_t family_ = 0;  // 0 absent, 4, 6
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace orvello::net
