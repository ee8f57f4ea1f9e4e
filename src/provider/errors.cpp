/*
 * Classifies failed model API calls and times their retries. The classifiers first look for an
 * APIError detail in the chain. Failing that, they build one from the first APIErrorFields detail
 * that has a value, and only then do they read the error's text; cancellation and deadlines are
 * checked before anything else. Retry delays come from a Retry-After header on any ResponseCarrier
 * in the chain, read as seconds or as one of three HTTP date forms through a small Scanner.
 * Without one, the delay is doubling back-off with random jitter. WithRetry normalises the config
 * once, then calls IsRetryableError, RetryDelay and SleepRetry after each failure.
 */
#include "provider/errors.h"

#include <cerrno>
#include <charconv>
#include <limits>

#include "base/ids.h"
#include "base/syserr.h"
#include "base/text.h"
#include "base/time.h"
#include "net/errors.h"
#include "provider/http.h"

namespace orvello::provider {
namespace {

using std::chrono::seconds;

// The first APIError detail along the chain as As finds it; null when there is none.
const APIError* FindAPIError(const Error& err) { return As<APIError>(err); }

std::optional<APIError> FromFields(const Error& err) {
  // Walks from err through each cause and builds a record from the first client detail with any
  // field set. A detail whose fields are all empty or false is passed over, so a status-0 record
  // gives nothing. The built record has no cause.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    const auto* fields = dynamic_cast<const APIErrorFields*>(e->Detail());
    if (fields == nullptr) continue;
    APIError a(fields->StatusCode(), std::string(fields->Code()), std::string(fields->Type()),
               std::string(fields->Message()));
    a.context_length_exceeded = fields->ContextLengthExceeded();
    if (a.status_code != 0 || !a.code.empty() || !a.type.empty() || !a.message.empty() ||
        a.context_length_exceeded) {
      return a;
    }
  }
  return std::nullopt;
}

bool ContainsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The text is lower-cased once and each phrase is matched as a substring, so "The Prompt Is Too
// Long" matches "prompt is too long".
bool SaysContextLength(std::string_view text) {
  return ContainsAny(
      text::ToLower(text),
      {"context length", "maximum context", "token limit", "context_length", "context window",
       "too many tokens", "exceeds the context", "exceeded token limit", "input is too long",
       "prompt is too long", "prompt too long", "max_tokens is too large",
       "max tokens is too large", "reduce the length of the messages", "string_above_max_length"});
}

// What the record's own fields say about a context overflow.
bool FieldsSayContextLength(const APIError& a) {
  // Code and type are compared lower-cased: "CONTEXT_LENGTH_EXCEEDED" matches exactly and
  // "model_maximum_context_hit" matches by substring. Status 413 alone is enough.
  std::string code = text::ToLower(a.code);
  std::string type = text::ToLower(a.type);
  return a.status_code == 413 || code == "context_length_exceeded" ||
         code == "string_above_max_length" ||
         ContainsAny(code, {"context_length", "maximum_context"}) ||
         ContainsAny(type, {"context_length", "string_above_max_length"}) ||
         // Many compatible servers (DeepSeek, OpenRouter, vLLM) say it only in the message.
         SaysContextLength(a.message);
}

bool RetryableErrno(int code) {
  return code == ECONNRESET || code == ECONNREFUSED || code == EPIPE;
}

bool IsRetryableNetworkError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // First pass: a link that is end of stream makes the failure retryable. So does a network
    // error that timed out, carries a transient errno or is an unexpected EOF, or a path error
    // with a transient errno.
    if (e->Identity() == &kEndOfStream) return true;
    if (const auto* ne = dynamic_cast<const net::NetError*>(e->Detail())) {
      if (ne->Timeout() || RetryableErrno(ne->sys_errno) ||
          ne->kind == net::NetError::Kind::kUnexpectedEOF) {
        return true;
      }
    }
    if (const auto* pe = dynamic_cast<const PathErrorDetail*>(e->Detail())) {
      if (RetryableErrno(pe->code)) return true;
    }
  }
  // A failed exchange is judged by what went wrong underneath it, not by its own text (which
  // holds the address).
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // The first URL wrapper that has a cause hands the verdict to that cause, and the verdict is
    // final. A URL such as ".../connection reset" therefore never reaches the text check below.
    if (dynamic_cast<const net::URLError*>(e->Detail()) != nullptr && e->Cause() != nullptr) {
      return IsRetryableNetworkError(*e->Cause());
    }
  }
  // Last resort for errors with no telling detail: phrases in the outermost text, matched
  // case-insensitively.
  std::string lower = text::ToLower(err.Message());
  return ContainsAny(lower, {"connection reset", "connection refused", "unexpected eof",
                             "server closed idle connection", "timeout awaiting response headers"});
}

// Go's layouts answer the weekday and month names in these spellings.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};

// A small cursor over a date text.
struct Scanner {
  // The text not yet consumed; each successful step removes what it matched.
  std::string_view s;

  // Consumes lit only on a match; otherwise the text is left as it was.
  bool Lit(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly n ASCII digits. Nothing is consumed and out is left alone unless all n are digits.
  bool Digits(size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    out = v;
    return true;
  }
  template <size_t N>
  bool OneOf(const std::string_view (&names)[N], int* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) {
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // hh:mm:ss
  bool Clock(int& h, int& m, int& sec) {
    return Digits(2, h) && Lit(":") && Digits(2, m) && Lit(":") && Digits(2, sec);
  }
};

// Digits never give negatives, so for the clock only the upper bounds are checked.
bool ValidFields(int year, int month, int day, int h, int m, int sec) {
  if (month < 1 || month > 12 || day < 1 || h > 23 || m > 59 || sec > 59) return false;
  // February allows 29 here, and the leap test below rejects it in other years. 1900 is divisible
  // by 100 but not by 400, so it fails; 2000 and 2024 pass.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> ParseIMFFixdate(std::string_view text) {
  Scanner sc{text};
  int mon = 0, day = 0, year = 0, h = 0, m = 0, sec = 0;
  // The whole text must match, ending in " GMT" with nothing after it.
  if (!sc.OneOf(kShortDays) || !sc.Lit(", ") || !sc.Digits(2, day) || !sc.Lit(" ") ||
      !sc.OneOf(kMonths, &mon) || !sc.Lit(" ") || !sc.Digits(4, year) || !sc.Lit(" ") ||
      !sc.Clock(h, m, sec) || !sc.Lit(" GMT") || !sc.s.empty()) {
    return std::nullopt;
  }
  if (!ValidFields(year, mon + 1, day, h, m, sec)) return std::nullopt;
  return Date(year, mon + 1, day, h, m, sec).Unix();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; any zone abbreviation reads as UTC.
std::optional<int64_t> ParseRFC850(std::string_view text) {
  Scanner sc{text};
  int mon = 0, day = 0, yy = 0, h = 0, m = 0, sec = 0;
  if (!sc.OneOf(kLongDays) || !sc.Lit(", ") || !sc.Digits(2, day) || !sc.Lit("-") ||
      !sc.OneOf(kMonths, &mon) || !sc.Lit("-") || !sc.Digits(2, yy) || !sc.Lit(" ") ||
      !sc.Clock(h, m, sec) || !sc.Lit(" ")) {
    return std::nullopt;
  }
  // The zone must be 3 to 5 capital letters; its value is not read.
  if (sc.s.size() < 3 || sc.s.size() > 5) return std::nullopt;
  for (char c : sc.s) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  // 69–99 fall in the 1900s and 00–68 in the 2000s: "94" gives 1994 and "24" gives 2024.
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  if (!ValidFields(year, mon + 1, day, h, m, sec)) return std::nullopt;
  return Date(year, mon + 1, day, h, m, sec).Unix();
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> ParseAsctime(std::string_view text) {
  Scanner sc{text};
  int mon = 0, day = 0, year = 0, h = 0, m = 0, sec = 0;
  if (!sc.OneOf(kShortDays) || !sc.Lit(" ") || !sc.OneOf(kMonths, &mon) || !sc.Lit(" ")) {
    return std::nullopt;
  }
  // A day below 10 is written as a space and one digit, as in "Nov  6"; otherwise the day has two
  // digits.
  if (sc.Lit(" ")) {
    if (!sc.Digits(1, day)) return std::nullopt;
  } else if (!sc.Digits(2, day)) {
    return std::nullopt;
  }
  if (!sc.Lit(" ") || !sc.Clock(h, m, sec) || !sc.Lit(" ") || !sc.Digits(4, year) ||
      !sc.s.empty()) {
    return std::nullopt;
  }
  if (!ValidFields(year, mon + 1, day, h, m, sec)) return std::nullopt;
  return Date(year, mon + 1, day, h, m, sec).Unix();
}

// An optionally signed decimal integer that fits 64 bits.
std::optional<int64_t> ParseSeconds(std::string_view s) {
  std::string_view digits = s;
  // The sign is set aside only for the digits check; spaces or any other character fail.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading minus but not a plus, so only the plus is removed: "+7" reads as 7
  // and "-5" as -5.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value beyond int64 gives a range error and no result.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string APIError::Text() const {
  if (!message.empty()) return message;
  if (!code.empty() || !type.empty() || status_code != 0) {
    return "provider api error: status=" + std::to_string(status_code) +
           " code=" + text::Quote(code) + " type=" + text::Quote(type);
  }
  if (err) return err->Message();
  return "provider api error";
}

Error ToError(APIError a) {
  std::string text = a.Text();
  // The cause and the text are taken before a is moved into the shared detail.
  std::optional<Error> cause = a.err;
  auto detail = std::make_shared<const APIError>(std::move(a));
  // With a cause, the new error's chain continues to it; without one, the error stands alone.
  Error carrier = cause ? WrapText(*cause, std::move(text)) : Error(std::move(text));
  return carrier.WithDetail(std::move(detail));
}

APIError RedactAPIError(APIError a, std::string_view key) {
  // Must run before the three RedactKey calls. A verdict that is already true stays true.
  a.context_length_exceeded = a.context_length_exceeded || FieldsSayContextLength(a);
  a.code = RedactKey(std::move(a.code), key);
  a.type = RedactKey(std::move(a.type), key);
  a.message = RedactKey(std::move(a.message), key);
  return a;
}

RetryConfig NormalizeRetryConfig(RetryConfig config) {
  if (config.max_retries < 0) {
    config.max_retries = 0;
  } else if (config.max_retries == 0) {
    config.max_retries = 3;
  }
  if (config.base_delay <= Duration::zero()) config.base_delay = std::chrono::milliseconds(500);
  if (config.max_delay <= Duration::zero()) config.max_delay = seconds(30);
  return config;
}

std::optional<APIError> APIErrorFromError(const Error& err) {
  // A record found in the chain is used as it is, its cause included; otherwise one is read from
  // client fields.
  if (const APIError* found = FindAPIError(err)) return *found;
  return FromFields(err);
}

Error WrapAPIError(const Error& err) {
  APIError copy;
  if (const APIError* found = FindAPIError(err)) {
    copy = *found;
    // The given error is that very record: keep its own cause rather than nest it in itself.
    if (err.Detail() != found) copy.err = err;
  } else if (std::optional<APIError> read = FromFields(err)) {
    copy = std::move(*read);
    // The record read from fields gets err as its cause, so the original chain stays reachable.
    copy.err = err;
  } else {
    // No record in any form: err comes back as it is, not wrapped.
    return err;
  }
  Error inner = ToError(std::move(copy));
  // The outer text is "provider API error: " plus the record's Text. Wrapping again reuses the
  // record's Text rather than the wrapper's message, so the text does not grow.
  return Wrap(inner, "provider API error");
}

std::optional<Error> WrapAPIError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  return WrapAPIError(*err);
}

bool IsRefusalError(const Error& err) {
  // Only the record's type counts, case-insensitively; a message or plain text saying refusal does
  // not.
  std::optional<APIError> a = APIErrorFromError(err);
  return a && text::EqualFold(a->type, "refusal");
}

bool IsContextLengthError(const Error& err) {
  // The adapters' diagnostic wrapper puts a fixed text outermost, so the API error's own
  // fields are read before the error's text.
  if (std::optional<APIError> a = APIErrorFromError(err)) {
    // The stored verdict covers a record whose key was hidden after judging. The fields are read
    // again for records built elsewhere.
    if (a->context_length_exceeded || FieldsSayContextLength(*a)) return true;
  }
  return SaysContextLength(err.Message());
}

bool IsRetryableError(const Error& err) {
  // Cancellation or a deadline anywhere in the chain wins over any status: a cancelled 503 is not
  // retried.
  if (Is(err, kCanceled) || Is(err, kDeadlineExceeded)) return false;
  if (std::optional<APIError> a = APIErrorFromError(err)) {
    // With a record, only its status decides: 429, or any status from 500 up. A refusal (status 0)
    // or a 413 is not retried, and network causes are not consulted.
    return a->status_code == 429 || a->status_code >= 500;
  }
  return IsRetryableNetworkError(err);
}

namespace internal {

std::optional<int64_t> ParseHTTPDateUnix(std::string_view text) {
  // Tries the three forms in turn; each parser needs the whole text to match.
  if (auto t = ParseIMFFixdate(text)) return t;
  if (auto t = ParseRFC850(text)) return t;
  return ParseAsctime(text);
}

Duration RetryAfterDelay(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Links without a response head, without the header or with an empty value are passed over.
    const auto* carrier = dynamic_cast<const ResponseCarrier*>(e->Detail());
    if (carrier == nullptr) continue;
    const net::Headers* header = carrier->ResponseHeader();
    if (header == nullptr) continue;
    std::string value(text::TrimSpace(header->Get("Retry-After")));
    if (value.empty()) continue;
    if (std::optional<int64_t> secs = ParseSeconds(value)) {
      // Zero or negative seconds end the search with no wait, so RetryDelay falls back to
      // back-off.
      if (*secs <= 0) return Duration::zero();
      // A count of seconds beyond the duration type means "wait as long as possible".
      if (*secs > kMaxDuration.count() / 1'000'000'000) return kMaxDuration;
      return seconds(*secs);
    }
    if (std::optional<int64_t> unix = ParseHTTPDateUnix(value)) {
      Time until = Time::FromUnix(*unix);
      Time now = Now();
      // A date that is not after now gives no wait, and the search goes on to the next link.
      if (until.After(now)) return until.Sub(now);
    }
  }
  return Duration::zero();
}

}  // namespace internal

Duration RetryDelay(const RetryConfig& config, int attempt, const Error& err) {
  // A usable Retry-After is returned exactly, neither capped by max_delay nor jittered.
  Duration after = internal::RetryAfterDelay(err);
  if (after > Duration::zero()) return after;

  const Duration cap = config.max_delay;
  Duration d = config.base_delay;
  // Doubling stops once d reaches the cap, so even attempt 1<<30 takes only a few iterations. With
  // a base of 500 ms, attempt 3 gives 4 s.
  for (int i = 0; i < attempt && d > Duration::zero() && d < cap; ++i) {
    // Saturates rather than overflowing when doubling would pass the largest duration.
    d = d > kMaxDuration / 2 ? kMaxDuration : d * 2;
  }
  Duration m = std::min(d, cap);
  if (m <= Duration::zero()) return Duration::zero();
  // The wait is drawn from [m/2, m]: for m = 4 s, it lies between 2 s and 4 s. An unnormalised
  // all-zero config gives m = 0 and no wait.
  Duration h = m / 2;
  int64_t span = (m - h).count();
  return h + Duration(RandomInt64n(span + 1));
}

Status SleepRetry(const ContextPtr& ctx, Duration d) {
  // A zero or negative wait does not sleep but still reports a context that has already ended.
  if (d <= Duration::zero()) {
    if (auto ended = ctx->Err()) return Fail(*ended);
    return Ok();
  }
  return SleepFor(ctx, d);
}

}  // namespace orvello::provider
