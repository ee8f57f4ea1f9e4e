#include "net/url.h"

#include <curl/curl.h>

#include <utility>

#include "base/text.h"
#include "net/curl_global.h"

namespace orvello::net {

URL::URL(const URL& other) : handle_(other.handle_ ? curl_url_dup(other.handle_) : nullptr) {}

URL& URL::operator=(const URL& other) {
  if (this != &other) {
    URL copy(other);
    std::swap(handle_, copy.handle_);
  }
  return *this;
}

URL::URL(URL&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

URL& URL::operator=(URL&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_url_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

URL::~URL() {
  if (handle_ != nullptr) curl_url_cleanup(handle_);
}

Result<URL> URL::Parse(std::string_view text) {
  internal::EnsureCurlGlobalInit();
  auto fail = [&](std::string_view reason) {
    return Fail("parse " + text::Quote(RedactURLText(text)) + ": " + std::string(reason));
  };
  if (text.find('\0') != std::string_view::npos) return fail("invalid control character in URL");
  CURLU* h = curl_url();
  if (h == nullptr) return fail("out of memory");
  URL url(h);
  std::string s(text);
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return url;
}

std::string URL::Part(int part, unsigned flags) const {
  if (handle_ == nullptr) return "";
  char* out = nullptr;
  if (curl_url_get(handle_, static_cast<CURLUPart>(part), &out, flags) != CURLUE_OK ||
      out == nullptr) {
    return "";
  }
  std::string value(out);
  curl_free(out);
  return value;
}

std::string URL::String() const { return Part(CURLUPART_URL); }

std::string URL::Scheme() const { return Part(CURLUPART_SCHEME); }

std::string URL::Host() const {
  if (handle_ == nullptr) return "";
  char* out = nullptr;
  CURLUcode rc = curl_url_get(handle_, CURLUPART_HOST, &out, CURLU_PUNYCODE);
  if (rc != CURLUE_OK) rc = curl_url_get(handle_, CURLUPART_HOST, &out, 0);
  if (rc != CURLUE_OK || out == nullptr) return "";
  std::string host(out);
  curl_free(out);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::optional<int> URL::ExplicitPort() const {
  std::string p = Part(CURLUPART_PORT);
  if (p.empty()) return std::nullopt;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 65535) return std::nullopt;
  }
  return v;
}

int URL::Port() const {
  if (auto p = ExplicitPort()) return *p;
  std::string scheme = Scheme();
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string URL::Path() const { return Part(CURLUPART_PATH); }

std::string URL::Query() const { return Part(CURLUPART_QUERY); }

bool URL::HasUserInfo() const {
  if (handle_ == nullptr) return false;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    char* out = nullptr;
    if (curl_url_get(handle_, part, &out, 0) == CURLUE_OK) {
      curl_free(out);
      return true;
    }
  }
  return false;
}

std::string URL::Origin() const {
  if (handle_ == nullptr) return "";
  std::string host = Host();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = Scheme() + "://" + host;
  if (auto p = ExplicitPort()) origin += ":" + std::to_string(*p);
  return origin;
}

std::string URL::Redacted() const {
  if (handle_ == nullptr) return "";
  return Origin() + Path();
}

Result<URL> URL::Resolve(std::string_view ref) const {
  if (handle_ == nullptr) return URL::Parse(ref);
  URL out(*this);
  if (out.handle_ == nullptr) return Fail("out of memory");
  std::string s(ref);
  if (s.find('\0') != std::string::npos) {
    return Fail("parse " + text::Quote(RedactURLText(ref)) + ": invalid control character in URL");
  }
  CURLUcode rc = curl_url_set(out.handle_, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Fail("parse " + text::Quote(RedactURLText(ref)) + ": " + curl_url_strerror(rc));
  }
  return out;
}

std::string RedactURLText(std::string_view text) {
  std::string_view s = text;
  size_t cut = s.find_first_of("?#");
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  size_t authority = 0;
  if (size_t sep = s.find("://"); sep != std::string_view::npos) authority = sep + 3;
  size_t end = s.find('/', authority);
  if (end == std::string_view::npos) end = s.size();
  size_t at = s.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(s);
  return std::string(s.substr(0, authority)) + "***" + std::string(s.substr(at));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace orvello::net
