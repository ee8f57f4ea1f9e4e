#include "net/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace orvello::net {

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.family_ = 4;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  return ip;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& bytes) {
  IPAddr ip;
  ip.family_ = 6;
  ip.bytes_ = bytes;
  return ip;
}

IPAddr IPAddr::FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof(in));
    IPAddr ip;
    ip.family_ = 4;
    std::memcpy(ip.bytes_.data(), &in.sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof(in6));
    IPAddr ip;
    ip.family_ = 6;
    std::memcpy(ip.bytes_.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return {};
}

namespace {

std::optional<IPAddr> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> parts{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      if (value > 255) return std::nullopt;
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 3) return std::nullopt;
    if (digits > 1 && s[start] == '0') return std::nullopt;  // 010 is not decimal 10
    parts[part] = static_cast<uint8_t>(value);
  }
  if (i != s.size()) return std::nullopt;
  return IPAddr::V4(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return ParseV4(text);
  if (text.size() >= INET6_ADDRSTRLEN + 8) return std::nullopt;
  std::string s(text);
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &a6, 16);
  return V6(bytes);
}

IPAddr IPAddr::Unmap() const {
  if (family_ != 6) return *this;
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes_.data(), kPrefix, 12) != 0) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (family_ == 4) {
    if (inet_ntop(AF_INET, bytes_.data(), buf, sizeof(buf)) == nullptr) return "";
    return buf;
  }
  if (family_ == 6) {
    if (inet_ntop(AF_INET6, bytes_.data(), buf, sizeof(buf)) == nullptr) return "";
    return buf;
  }
  return "";
}

std::string IPAddr::HostText() const {
  if (family_ == 6) return "[" + String() + "]";
  return String();
}

}  // namespace orvello::net
