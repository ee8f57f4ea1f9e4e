#include "net/proxy.h"

#include <cstdlib>

#include "base/text.h"
#include "net/ip.h"

namespace orvello::net {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool InCIDR(const IPAddr& ip, const IPAddr& net, int bits) {
  IPAddr a = ip.Unmap(), n = net.Unmap();
  if (a.Is4() != n.Is4()) return false;
  int max = a.Is4() ? 32 : 128;
  if (bits < 0 || bits > max) return false;
  const auto& x = a.Bytes();
  const auto& y = n.Bytes();
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; ++i) {
    if (x[i] != y[i]) return false;
  }
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (x[full] & mask) == (y[full] & mask);
}

// Splits "host:port", "[v6]:port", "host" into host and port text.
void SplitEntry(std::string_view entry, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) {
      host = entry;
      return;
    }
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  size_t colon = entry.rfind(':');
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    return;
  }
  host = entry;
}

bool UseProxy(const std::string& no_proxy, const std::string& host_in, int port) {
  std::string host = Lower(host_in);
  if (host.empty()) return false;
  if (host == "localhost") return false;
  auto ip = IPAddr::Parse(host);
  if (ip) {
    IPAddr u = ip->Unmap();
    if (u.Is4() && u.Bytes()[0] == 127) return false;
    if (u.Is6() && u == *IPAddr::Parse("::1")) return false;
  }
  for (std::string_view rest = no_proxy; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view raw = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::string entry = Lower(text::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = IPAddr::Parse(entry.substr(0, slash));
      if (!net || !ip) continue;
      std::string bits_text = entry.substr(slash + 1);
      if (bits_text.empty() || bits_text.size() > 3) continue;
      int bits = 0;
      bool ok = true;
      for (char c : bits_text) {
        if (c < '0' || c > '9') ok = false;
        bits = bits * 10 + (c - '0');
      }
      if (ok && InCIDR(*ip, *net, bits)) return false;
      continue;
    }
    std::string ehost, eport;
    SplitEntry(entry, ehost, eport);
    if (!eport.empty() && eport != std::to_string(port)) continue;
    if (auto eip = IPAddr::Parse(ehost)) {
      if (ip && eip->Unmap() == ip->Unmap()) return false;
      continue;
    }
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    if (ehost.empty()) continue;
    if (ehost.front() == '.') {
      if (host.ends_with(ehost)) return false;
      continue;
    }
    if (host == ehost || host.ends_with("." + ehost)) return false;
  }
  return true;
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  std::string n(name);
  const char* v = std::getenv(n.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

ProxySettings ProxyFromEnvironment(const GetEnvFunc& getenv) {
  GetEnvFunc get = getenv ? getenv : GetEnvFunc(ProcessEnv);
  auto any = [&](std::string_view lower, std::string_view upper) {
    for (auto name : {lower, upper}) {
      if (auto v = get(name); v && !v->empty()) return *v;
    }
    return std::string();
  };
  ProxySettings s;
  s.http_proxy = any("http_proxy", "HTTP_PROXY");
  s.https_proxy = any("https_proxy", "HTTPS_PROXY");
  s.all_proxy = any("all_proxy", "ALL_PROXY");
  s.no_proxy = any("no_proxy", "NO_PROXY");
  return s;
}

Result<std::optional<URL>> ProxyFor(const ProxySettings& settings, const URL& target) {
  std::string scheme = target.Scheme();
  std::string value;
  if (scheme == "https") {
    value = settings.https_proxy;
  } else if (scheme == "http") {
    value = settings.http_proxy;
  }
  if (value.empty()) value = settings.all_proxy;
  std::string trimmed(text::TrimSpace(value));
  if (trimmed.empty()) return std::optional<URL>();
  if (!UseProxy(settings.no_proxy, target.Host(), target.Port())) return std::optional<URL>();

  auto invalid = [&](std::string_view why) {
    return Fail("invalid proxy address " + text::Quote(RedactURLText(trimmed)) + ": " +
                std::string(why));
  };
  std::string text = trimmed;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto proxy = URL::Parse(text);
  if (!proxy) return invalid("cannot parse");
  std::string pscheme = proxy->Scheme();
  if (pscheme == "socks5") {
    auto fixed = URL::Parse("socks5h" + text.substr(text.find("://")));
    if (!fixed) return invalid("cannot parse");
    proxy = std::move(fixed);
  } else if (pscheme != "http" && pscheme != "https" && pscheme != "socks5h") {
    return invalid("unsupported proxy scheme " + text::Quote(pscheme));
  }
  if (proxy->Host().empty()) return invalid("missing host");
  return std::optional<URL>(std::move(*proxy));
}

}  // namespace orvello::net
