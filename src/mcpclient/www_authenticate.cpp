/*
 * Parses WWW-Authenticate header values into Challenge records and decides whether a 403 refusal
 * asks for authorisation. A Parser walks one value with a byte offset: each challenge is a scheme
 * token followed by either one token68 or a comma-separated list of name=value parameters. A comma
 * followed by anything but a parameter hands control back to start the next challenge.
 * ParseWWWAuthenticate runs one Parser per value and appends to a single vector, which
 * shouldTreatForbiddenAsOAuthChallenge then reads in order.
 */
#include "mcpclient/www_authenticate.h"

#include "base/text.h"

namespace orvello::mcpclient {
namespace {

bool IsTChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken68Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~+/").find(c) != std::string_view::npos;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Status Parse(std::vector<Challenge>& out) {
    for (;;) {
      SkipSpaceAndCommas();
      if (AtEnd()) return Ok();
      Challenge ch;
      ch.scheme = Token();
      if (ch.scheme.empty()) return Error("expected an auth scheme");
      // A scheme must end at a space, a comma or the end, so a quote or "=" right after it fails
      // here.
      if (!AtEnd() && s_[i_] != ',' && !IsSpace(s_[i_])) return Error("unexpected character");
      SkipSpace();
      if (Status st = ParseParams(ch); !st) return st;
      out.push_back(std::move(ch));
    }
  }

 private:
  Status ParseParams(Challenge& ch) {
    if (AtEnd() || s_[i_] == ',') return Ok();
    // Tried before parameters because both begin with token characters: in "Negotiate abc+/==,
    // Bearer" Token68End returns the offset after "==", while in `realm="mcp"` the quote after "="
    // makes it return 0.
    if (size_t end = Token68End(); end != 0) {
      ch.token68 = std::string(s_.substr(i_, end - i_));
      i_ = end;
      SkipSpace();
      if (!AtEnd() && s_[i_] != ',') return Error("unexpected character after token68");
      return Ok();
    }
    for (;;) {
      std::string name = Token();
      if (name.empty()) return Error("expected a parameter name");
      SkipSpace();
      if (AtEnd() || s_[i_] != '=') return Error("expected \"=\"");
      ++i_;
      SkipSpace();
      std::string value;
      if (!AtEnd() && s_[i_] == '"') {
        if (Status st = Quoted(value); !st) return st;
      } else {
        value = Token();
        if (value.empty()) return Error("expected a parameter value");
      }
      ch.params.emplace_back(std::move(name), std::move(value));
      // What follows: the end, or a comma and then another parameter or the next challenge.
      SkipSpace();
      if (AtEnd()) return Ok();
      if (s_[i_] != ',') return Error("expected \",\"");
      // save keeps the comma's position so that, when no parameter follows, Parse's own
      // SkipSpaceAndCommas starts the next challenge; in `Basic realm="a b", Bearer error=x` a
      // space follows "Bearer", not "=", so the offset returns to the comma.
      size_t save = i_;
      SkipSpaceAndCommas();
      if (AtEnd() || !NextIsParam()) {
        i_ = save;
        return Ok();
      }
    }
  }

  // After the token at i_, is there a "=" (not the padding of a token68)?
  bool NextIsParam() const {
    size_t j = i_;
    while (j < s_.size() && IsTChar(s_[j])) ++j;
    if (j == i_) return false;
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    return j < s_.size() && s_[j] == '=';
  }

  // The end of a token68 starting at i_ when the challenge holds one, else 0.
  size_t Token68End() const {
    size_t j = i_;
    while (j < s_.size() && IsToken68Char(s_[j])) ++j;
    if (j == i_) return 0;
    size_t k = j;
    while (k < s_.size() && s_[k] == '=') ++k;
    size_t after = k;
    while (after < s_.size() && (s_[after] == ' ' || s_[after] == '\t')) ++after;
    // "name=value" is a parameter; a token68 is followed by the end or a comma.
    if (after < s_.size() && s_[after] != ',') return 0;
    return k;
  }

  Status Quoted(std::string& out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return Ok();
      // A backslash takes the next byte literally; a backslash as the last byte leaves the loop
      // and is reported as unterminated.
      if (c == '\\') {
        if (i_ >= s_.size()) break;
        c = s_[i_++];
      }
      out.push_back(c);
    }
    return Error("unterminated quoted string");
  }

  std::string Token() {
    size_t start = i_;
    while (i_ < s_.size() && IsTChar(s_[i_])) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  static bool IsSpace(char c) { return c == ' ' || c == '\t'; }
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  void SkipSpaceAndCommas() {
    while (i_ < s_.size() && (IsSpace(s_[i_]) || s_[i_] == ',')) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  // The offset is where the cursor stood on failure: 7 for "Bearer =x", where the parameter name
  // is missing.
  Status Error(std::string_view what) const {
    return Fail("invalid WWW-Authenticate header: " + std::string(what) + " at offset " +
                std::to_string(i_));
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::string> Challenge::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (text::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

Result<std::vector<Challenge>> ParseWWWAuthenticate(const std::vector<std::string>& values) {
  std::vector<Challenge> out;
  for (const std::string& value : values) {
    // The first value that fails discards the challenges gathered from earlier values.
    if (Status st = Parser(value).Parse(out); !st) return Fail(st.error());
  }
  return out;
}

bool shouldTreatForbiddenAsOAuthChallenge(const Refusal* response) {
  if (response == nullptr || response->status != 403) return false;
  Result<std::vector<Challenge>> challenges =
      ParseWWWAuthenticate(response->headers.Values("WWW-Authenticate"));
  if (!challenges || challenges->empty()) return true;
  // Each challenge is tested for insufficient_scope before its scheme, so a Bearer challenge
  // carrying that error answers false, a Bearer without it answers true and ends the scan, and a
  // scope error on any later challenge is never reached.
  for (const Challenge& ch : *challenges) {
    if (std::optional<std::string> err = ch.Param("error");
        err && text::EqualFold(*err, "insufficient_scope")) {
      return false;
    }
    if (text::EqualFold(ch.scheme, "bearer")) return true;
  }
  // Reached when no challenge is Bearer and none names insufficient_scope, as with only `Basic
  // realm="x"`.
  return true;
}

}  // namespace orvello::mcpclient
