/*
 * Implements an HTTP client on libcurl's multi interface, with a pool of reusable easy/multi
 * handle pairs grouped by connection policy. Client owns a shared State with options, proxy
 * settings and the idle pool. Stream builds a Transfer whose Start runs each hop of a redirect
 * chain through BeginHop, DriveUntil and EndHop until the final response head. It then wraps that
 * Transfer in a Response whose reads pull body bytes lazily, through an optional decoder and a
 * size cap. Do streams a call and collects its whole body. A context callback sets an abort flag
 * and wakes the multi handle so waits end at once, and Close returns the pair to the pool.
 */
#include "net/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "net/curl_global.h"
#include "net/decode.h"

namespace orvello::net {

using Clock = std::chrono::steady_clock;

namespace {

// An easy handle and the multi handle that drives it. The multi handle holds the connection
// cache, so a pair taken from the pool again can reuse the connections it left open.
struct CurlPair {
  // Either handle may be null when init fails; Take checks both and discards such a pair.
  // CURLMOPT_MAXCONNECTS bounds the connection cache that the pair carries between uses.
  CurlPair() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
  }
  // Only handles that were created are freed, and the easy handle goes before the multi handle.
  ~CurlPair() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  // Copying is deleted so each curl handle has one owner and is cleaned up exactly once.
  CurlPair(const CurlPair&) = delete;
  CurlPair& operator=(const CurlPair&) = delete;

  CURLM* multi;
  CURL* easy;
  // Policy string built in BeginHop; Take and Put only match pairs whose keys are equal.
  std::string key;
  // Set by Put and compared with options.idle_timeout by Take.
  Clock::time_point idle_since;
};

// "GET" reads "Get" in messages.
std::string OpName(std::string_view method) {
  // Keeps the first character and lowercases the rest, so "DELETE" gives "Delete"; non-letters
  // pass through and an empty method gives an empty string.
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// The message is the op, the quoted redacted URL and the cause's message, and the URLError detail
// carries the same op and URL for callers that inspect it.
Error ExchangeError(std::string_view method, const URL& url, const Error& cause) {
  auto detail = std::make_shared<URLError>();
  detail->op = OpName(method);
  detail->url = url.Redacted();
  return WrapText(cause, detail->op + " " + text::Quote(detail->url) + ": " + cause.Message())
      .WithDetail(detail);
}

// Token check used for both methods and header names: rejects empty names, controls, space, bytes
// of 127 and above, and the separator characters.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

// CR, LF and NUL would let a value end its line and start another header, so they are refused; an
// empty value is allowed.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Only these statuses are followed; 300, 304 and the rest are returned as final responses.
bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Hosts compare case-insensitively, while scheme and port must match exactly.
bool SameOrigin(const URL& a, const URL& b) {
  return a.Scheme() == b.Scheme() && text::ToLower(a.Host()) == text::ToLower(b.Host()) &&
         a.Port() == b.Port();
}

// Every other scheme, http included, falls back to 80.
int DefaultProxyPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "socks5h" || scheme == "socks5") return 1080;
  return 80;
}

// Rounds up and clamps to at least 1, so a remaining 1.5 ms gives 2 and a zero or negative
// duration gives 1 rather than 0.
long Millis(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

}  // namespace

// Shared by the Client and every Transfer through shared_ptr, so a Transfer can still return its
// pair after the Client is destroyed.
struct Client::State {
  ClientOptions options;
  ProxySettings proxy;

  std::mutex mu;
  // Ordered oldest to newest, since Put always appends.
  std::vector<std::unique_ptr<CurlPair>> idle;  // guarded by mu

  // First drops expired pairs of any key, then takes the newest pair with this key, else builds a
  // new one. Expired pairs move into a local vector so their curl cleanup runs after the lock is
  // released. Returns null only when curl cannot create a handle.
  std::unique_ptr<CurlPair> Take(const std::string& key) {
    std::vector<std::unique_ptr<CurlPair>> expired;
    std::unique_ptr<CurlPair> found;
    {
      std::lock_guard lock(mu);
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - (*it)->idle_since > options.idle_timeout) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      // The most recently used pair of this policy holds the warmest connections.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          // next(it).base() turns the reverse iterator into a forward iterator that points at the
          // same element.
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    if (found) return found;
    auto pair = std::make_unique<CurlPair>();
    if (pair->multi == nullptr || pair->easy == nullptr) return nullptr;
    pair->key = key;
    return pair;
  }

  // Stamps the idle time, counts pairs with the same key and remembers the oldest of them. With a
  // limit of 2 and idle [A1, B, A2], putting A3 evicts A1 and leaves [B, A2, A3]. A limit of 0
  // discards every pair. The evicted pair is destroyed after the lock is released.
  void Put(std::unique_ptr<CurlPair> pair) {
    if (!pair) return;
    std::unique_ptr<CurlPair> evicted;
    {
      std::lock_guard lock(mu);
      pair->idle_since = Clock::now();
      size_t same = 0;
      auto oldest = idle.end();
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if ((*it)->key == pair->key) {
          ++same;
          if (oldest == idle.end()) oldest = it;
        }
      }
      if (options.max_idle_per_policy == 0) {
        evicted = std::move(pair);
      } else {
        if (same >= options.max_idle_per_policy) {
          // oldest is set here, since same is at least the limit, which is at least 1.
          evicted = std::move(*oldest);
          idle.erase(oldest);
        }
        idle.push_back(std::move(pair));
      }
    }
  }

  // Swapping under the lock and destroying outside it keeps curl cleanup out of the critical
  // section. Pairs held by live transfers are untouched.
  void Clear() {
    std::vector<std::unique_ptr<CurlPair>> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
    }
  }
};

namespace internal {

// One call: the chain of requests up to the final response, then its body.
class Transfer {
 public:
  // A request timeout above zero wins over the client's, and a zero result means no deadline, so
  // ctx_ is then the parent itself. URL, headers and body are moved out of req_, which still
  // serves the redirect and size options. decode_ is set only when this code adds Accept-Encoding,
  // so an encoding the caller asked for is passed through undecoded.
  Transfer(std::shared_ptr<Client::State> client, Request req, ContextPtr parent)
      : client_(std::move(client)), req_(std::move(req)), parent_(std::move(parent)) {
    const auto& opts = client_->options;
    Duration timeout = req_.timeout > Duration::zero() ? req_.timeout : opts.timeout;
    if (timeout > Duration::zero()) {
      auto [ctx, cancel] = WithTimeout(parent_, timeout);
      ctx_ = ctx;
      cancel_ = cancel;
    } else {
      ctx_ = parent_;
    }
    header_timeout_ = req_.response_header_timeout > Duration::zero()
                          ? req_.response_header_timeout
                          : opts.response_header_timeout;
    method_ = req_.method.empty() ? "GET" : req_.method;
    url_ = std::move(req_.url);
    headers_out_ = std::move(req_.headers);
    body_out_ = std::move(req_.body);
    if (req_.decompress && !headers_out_.Has("Accept-Encoding")) {
      headers_out_.Set("Accept-Encoding", "gzip, deflate, br");
      decode_ = true;
    }
  }

  // Close is idempotent, so an explicit Close before destruction is harmless.
  ~Transfer() { Close(); }

  // Runs the requests of the chain until the final response head.
  Status Start() {
    // Wakes the poll in DriveUntil under wake_mu_; wake_multi_ is null between hops, so the
    // callback never touches a handle that is not on its multi.
    wake_ = ctx_->OnDone([this] {
      abort_.store(true);
      std::lock_guard lock(wake_mu_);
      if (wake_multi_ != nullptr) curl_multi_wakeup(wake_multi_);
    });
    // Counts requests sent, which feeds RedirectHop and the default limit.
    int requests = 0;
    for (;;) {
      if (auto st = BeginHop(); !st) {
        EndHop();
        return Fail(ExchangeError(method_, url_, st.error()));
      }
      ++requests;
      auto st = DriveUntil([this] { return head_done_; });
      // DriveUntil also returns Ok when the transfer ends, so finishing without a head, such as
      // after a connect failure, becomes an error here.
      if (st && !head_done_) st = Fail(FinishError());
      if (!st) {
        EndHop();
        return Fail(ExchangeError(method_, url_, st.error()));
      }
      // On the final response the pair stays attached, so Read continues the same exchange for the
      // body.
      if (req_.redirect.mode != RedirectMode::kFollow || !IsRedirectStatus(status_)) break;
      std::string location = resp_headers_.Get("Location");
      // A redirect status without Location is treated as the final response.
      if (location.empty()) break;
      auto next = url_.Resolve(location);
      if (!next) {
        EndHop();
        return Fail(ExchangeError(method_, url_,
                                  WrapText(next.error(), "failed to parse Location header " +
                                                             text::Quote(RedactURLText(location)) +
                                                             ": " + next.error().Message())));
      }
      std::string next_method = method_;
      std::string next_body = body_out_;
      Headers next_headers = headers_out_;
      // 301, 302 and 303 turn other methods into GET and drop the body with its headers; 307 and
      // 308 resend method and body unchanged.
      if (status_ == 301 || status_ == 302 || status_ == 303) {
        if (method_ != "GET" && method_ != "HEAD") next_method = "GET";
        next_body.clear();
        next_headers.Del("Content-Type");
        next_headers.Del("Content-Length");
        next_headers.Del("Transfer-Encoding");
      }
      // Credentials, cookies and Host never cross to another origin, nor do the caller's listed
      // sensitive headers.
      if (!SameOrigin(*next, url_)) {
        for (const char* name :
             {"Authorization", "Cookie", "Cookie2", "WWW-Authenticate", "Host"}) {
          next_headers.Del(name);
        }
        for (const auto& name : req_.redirect.sensitive_headers) next_headers.Del(name);
      }
      RedirectHop hop{*next, url_, status_, requests, next_method, next_headers};
      // A caller's check replaces the default limit; by default the tenth redirect response fails
      // the call.
      Status checked = req_.redirect.check
                           ? req_.redirect.check(hop)
                           : (requests >= 10 ? Status(Fail("stopped after 10 redirects")) : Ok());
      if (!checked) {
        EndHop();
        return Fail(ExchangeError(next_method, *next, checked.error()));
      }
      // Draining before EndHop lets a short redirect body finish so its connection stays usable.
      DrainRedirectBody();
      EndHop();
      // The pair is kept; BeginHop swaps it only if the next hop's key differs.
      url_ = std::move(*next);
      method_ = std::move(next_method);
      body_out_ = std::move(next_body);
      headers_out_ = std::move(next_headers);
    }
    return Ok();
  }

  // Raw body bytes of the final response.
  Result<size_t> Read(char* dst, size_t n) {
    if (closed_) return Fail("read on closed response body");
    for (;;) {
      if (body_pos_ < body_.size()) {
        size_t k = std::min(n, body_.size() - body_pos_);
        std::memcpy(dst, body_.data() + body_pos_, k);
        body_pos_ += k;
        if (body_pos_ == body_.size()) {
          body_.clear();
          body_pos_ = 0;
        }
        return k;
      }
      if (read_err_) return Fail(*read_err_);
      if (finished_) {
        if (result_ == CURLE_OK) {
          read_err_ = Error(kEndOfStream);
          EndHop();  // the connection goes back to the pool at once
        } else {
          read_err_ = FinishError();
          EndHop();
        }
        continue;
      }
      // A drive failure is stored and then returned by the read_err_ check on the next loop pass.
      auto st = DriveUntil([this] { return body_pos_ < body_.size(); });
      if (!st) {
        read_err_ = st.error();
        EndHop();
      }
    }
  }

  // Resets the context callback before anything else so it cannot fire during teardown, then
  // detaches the handle, pools the pair and releases the timeout context.
  void Close() {
    if (closed_) return;
    closed_ = true;
    wake_.Reset();
    EndHop();
    if (pair_) client_->Put(std::move(pair_));
    if (cancel_) cancel_();
  }

  int status() const { return status_; }
  const Headers& headers() const { return resp_headers_; }
  const URL& url() const { return url_; }
  bool decode() const { return decode_; }

 private:
  // Validates the request, resolves proxy and dial plan, picks a pair for the policy key, resets
  // per-hop state and configures the easy handle before adding it to the multi.
  Status BeginHop() {
    // An already finished context fails before any connection work.
    if (auto err = ctx_->Err()) return Fail(AbortError());
    const auto& opts = client_->options;
    std::string scheme = url_.Scheme();
    if (scheme != "http" && scheme != "https") {
      return Fail("unsupported protocol scheme " + text::Quote(scheme));
    }
    if (url_.Host().empty()) return Fail("no Host in request URL");
    if (!ValidHeaderName(method_)) return Fail("invalid method " + text::Quote(method_));
    for (const auto& f : headers_out_.Fields()) {
      if (!ValidHeaderName(f.name)) return Fail("invalid header field name " + text::Quote(f.name));
      if (!ValidHeaderValue(f.value)) {
        return Fail("invalid header field value for " + text::Quote(f.name));
      }
    }

    // A null inner value means a direct connection.
    auto proxy = ProxyFor(client_->proxy, url_);
    if (!proxy) return Fail(proxy.error());
    std::string proxy_text;
    std::string dial_host = url_.Host();
    int dial_port = url_.Port();
    if (*proxy) {
      URL& p = **proxy;
      // Writing the default port into the proxy URL makes it explicit in the proxy string, e.g. an
      // http proxy without a port gets 80.
      if (!p.ExplicitPort()) {
        std::string port = std::to_string(DefaultProxyPort(p.Scheme()));
        curl_url_set(p.Handle(), CURLUPART_PORT, port.c_str(), 0);
      }
      dial_host = p.Host();
      // With a proxy, the planner checks and pinning apply to the proxy's address, not the
      // target's.
      dial_port = p.Port() != 0 ? p.Port() : DefaultProxyPort(p.Scheme());
      proxy_text = p.String();
    }

    plan_ = DialPlan{};
    if (opts.dialer.planner) {
      auto plan = opts.dialer.planner(ctx_, dial_host, dial_port);
      if (!plan) {
        // A planner failure caused by the context ending is reported as an abort rather than as
        // the planner's error.
        if (ctx_->Done()) return Fail(AbortError());
        return Fail(plan.error());
      }
      plan_ = std::move(*plan);
    }
    // Connections cached under one restriction, policy or proxy are never reused under another,
    // because pairs are pooled only by this exact string.
    std::string key =
        (plan_.restricted ? "restricted\n" : "open\n") + plan_.policy_key + "\n" + proxy_text;
    // A mid-chain change of policy returns the old pair to the pool; the wake pointer is cleared
    // first so the callback cannot wake it.
    if (pair_ && pair_->key != key) {
      SetWakeMulti(nullptr);
      client_->Put(std::move(pair_));
    }
    if (!pair_) {
      pair_ = client_->Take(key);
      if (!pair_) return Fail("cannot create transfer");
    }

    // Per-hop state.
    head_done_ = false;
    finished_ = false;
    result_ = CURLE_OK;
    status_ = 0;
    resp_headers_ = Headers();
    body_.clear();
    body_pos_ = 0;
    refusal_.reset();
    // Cleared so FinishError never shows a message from an earlier hop.
    errbuf_[0] = '\0';
    // Frees the previous hop's header list; EndHop already reset the handle, so curl no longer
    // refers to it.
    slist_.reset();

    CURL* e = pair_->easy;
    // Clears every option left by the pair's previous use so nothing carries over between hops or
    // calls.
    curl_easy_reset(e);
    // curl uses url_'s handle directly, so url_ must stay unchanged while the hop runs.
    curl_easy_setopt(e, CURLOPT_CURLU, url_.Handle());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // errbuf_ is a member, so it outlives every use by the handle.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    // With no proxy the string is empty, which libcurl takes as no proxy, so proxy choice stays
    // with ProxyFor rather than curl's own environment lookup.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_text.c_str());
    // Keeps a proxy's CONNECT response out of OnHeader, so only the server's head is parsed.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Every connection socket goes through OnOpenSocket, where the dial plan is enforced.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // OnProgress returns nonzero once abort_ is set, which curl reports as
    // CURLE_ABORTED_BY_CALLBACK and FinishError turns into AbortError.
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    // The progress callback only runs with this set to 0.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    // Body bytes arrive raw; decoding, when wanted, is done by the reader built in Stream.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L << 10);
    // HTTP/2 is offered only over TLS; otherwise HTTP/1.1.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     opts.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // Millis clamps, so a zero setting still yields a 1 ms wait.
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(opts.expect_continue_timeout));
    if (opts.dialer.connect_timeout > Duration::zero()) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts.dialer.connect_timeout));
    }
    if (opts.dialer.keep_alive > Duration::zero()) {
      // Whole seconds with a floor of 1, so 500 ms becomes 1.
      long secs = std::max<long>(
          1, static_cast<long>(
                 std::chrono::duration_cast<std::chrono::seconds>(opts.dialer.keep_alive).count()));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
    }
    // Builds one "host:port:addr1,addr2" entry from the planned addresses; a literal IP needs no
    // pinning, and OnOpenSocket still checks it. resolve_list_ keeps the entry alive for the hop.
    if (plan_.restricted && !IPAddr::Parse(dial_host)) {
      // Pin the checked addresses, so the transport resolves nothing of its own.
      std::string entry = dial_host + ":" + std::to_string(dial_port) + ":";
      for (size_t i = 0; i < plan_.addresses.size(); ++i) {
        if (i > 0) entry += ",";
        entry += plan_.addresses[i].HostText();
      }
      resolve_list_.reset(curl_slist_append(nullptr, entry.c_str()));
      curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_list_.get());
    }

    // Method and body.
    bool with_body =
        !body_out_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    if (method_ == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (with_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_out_.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_out_.size()));
      if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    // Header fields: exactly the caller's, without the transport's own additions.
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    for (const auto& f : headers_out_.Fields()) {
      // libcurl sends "Name;" as a header with an empty value; "Name: " would not send one.
      add(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
    }
    // A bare "Name:" removes a header libcurl would otherwise add; Expect is removed so no
    // 100-continue wait is started unasked, and Content-Type so no form type is added to bodies.
    if (!headers_out_.Has("Accept")) add("Accept:");
    if (!headers_out_.Has("Expect")) add("Expect:");
    if (with_body && !headers_out_.Has("Content-Type")) add("Content-Type:");
    if (!headers_out_.Has("User-Agent") && !opts.user_agent.empty()) {
      add("User-Agent: " + opts.user_agent);
    }
    // Owns the list until the next hop or the destructor; the handle only points at it.
    slist_.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    // added_ tells EndHop to remove the handle again.
    if (curl_multi_add_handle(pair_->multi, e) != CURLM_OK) return Fail("cannot start transfer");
    added_ = true;
    SetWakeMulti(pair_->multi);
    // Start of the per-hop response header deadline.
    hop_start_ = Clock::now();
    return Ok();
  }

  // Takes the handle off its multi handle; an unfinished exchange closes its connection.
  void EndHop() {
    if (added_ && pair_) {
      // Cleared before removal so the context callback cannot wake a multi while the handle is
      // leaving it.
      SetWakeMulti(nullptr);
      curl_multi_remove_handle(pair_->multi, pair_->easy);
      added_ = false;
      // Drop the handle's references to this hop's URL and lists before they go away.
      curl_easy_reset(pair_->easy);
    }
  }

  // A small redirect body is read to its end so the connection can be used again.
  void DrainRedirectBody() {
    // Stops once the transfer ends or more than 64 KiB has been seen; e.g. at 70000 bytes it stops
    // and EndHop drops the unfinished connection. Errors are ignored since the redirect goes ahead
    // anyway.
    size_t seen = 0;
    auto st = DriveUntil([&] {
      seen += body_.size();
      body_.clear();
      return seen > (64 << 10);
    });
    (void)st;
  }

  void SetWakeMulti(CURLM* multi) {
    std::lock_guard lock(wake_mu_);
    wake_multi_ = multi;
  }

  // Drives the transfer until `ready` holds, the transfer finishes, or it must stop.
  template <class Ready>
  Status DriveUntil(Ready ready) {
    // Checks ready, abort and finish, lets curl work, collects completion of this handle, then
    // waits at most one second, curl's own timeout or the header deadline. The one-second cap
    // rechecks the state even if no wakeup arrives; curl_multi_wakeup from the context callback
    // ends the poll early.
    for (;;) {
      if (ready()) return Ok();
      if (abort_.load()) return Fail(AbortError());
      if (finished_) return Ok();
      int running = 0;
      CURLMcode mc = curl_multi_perform(pair_->multi, &running);
      if (mc != CURLM_OK) return Fail(std::string("transfer failed: ") + curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(pair_->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == pair_->easy) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
      // New data or completion is handled at the top of the loop rather than after a wait.
      if (ready() || finished_) continue;
      long wait_ms = 1000;
      long curl_ms = -1;
      curl_multi_timeout(pair_->multi, &curl_ms);
      if (curl_ms >= 0) wait_ms = std::min(wait_ms, curl_ms);
      // The deadline runs from hop_start_, per hop; with 5 s allowed and 4.2 s gone, the wait
      // becomes 800 ms.
      if (!head_done_ && header_timeout_ > Duration::zero()) {
        auto left = hop_start_ + header_timeout_ - Clock::now();
        if (left <= Duration::zero()) {
          return Fail(
              WithNetDetail(Error("timeout awaiting response headers"), NetError::Kind::kTimeout));
        }
        wait_ms = std::min(wait_ms, Millis(left));
      }
      if (wait_ms > 0) {
        curl_multi_poll(pair_->multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
      }
    }
  }

  // Why the call ended early: the caller's context, or the call's own time-out.
  Error AbortError() const {
    // The caller's own cancellation is reported unchanged; only this call's deadline becomes a net
    // timeout naming the stage reached.
    if (auto err = parent_->Err()) return *err;
    if (auto err = ctx_->Err(); err && Is(*err, kDeadlineExceeded)) {
      return WithNetDetail(Error(head_done_ ? "timeout exceeded while reading body"
                                            : "timeout exceeded while awaiting headers"),
                           NetError::Kind::kTimeout);
    }
    if (auto err = ctx_->Err()) return *err;
    return Error(kCanceled);
  }

  // Prefers the abort cause, then a refusal from OnOpenSocket when curl reports it as a connect or
  // resolve failure. Otherwise the message is curl's error buffer or code text plus the OS error
  // text if not already present, tagged with a kind from the curl code.
  Error FinishError() const {
    if (abort_.load() || result_ == CURLE_ABORTED_BY_CALLBACK) return AbortError();
    if (refusal_ &&
        (result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_OPERATION_TIMEDOUT ||
         result_ == CURLE_COULDNT_RESOLVE_HOST || result_ == CURLE_COULDNT_RESOLVE_PROXY)) {
      return *refusal_;
    }
    long os_errno = 0;
    if (pair_) curl_easy_getinfo(pair_->easy, CURLINFO_OS_ERRNO, &os_errno);
    std::string msg = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
    if (os_errno != 0) {
      std::string sys = std::strerror(static_cast<int>(os_errno));
      if (msg.find(sys) == std::string::npos) msg += ": " + sys;
    }
    using K = NetError::Kind;
    K kind = K::kOther;
    switch (result_) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        kind = K::kResolve;
        break;
      case CURLE_COULDNT_CONNECT:
        kind = K::kConnect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        kind = K::kTimeout;
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        kind = K::kTLS;
        break;
      case CURLE_SEND_ERROR:
        kind = K::kSend;
        break;
      case CURLE_RECV_ERROR:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        kind = K::kRecv;
        break;
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
        kind = K::kUnexpectedEOF;
        // Wrapping keeps curl's detail while naming the EOF.
        msg = "unexpected EOF (" + msg + ")";
        break;
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_UNSUPPORTED_PROTOCOL:
        kind = K::kProtocol;
        break;
      default:
        break;
    }
    return WithNetDetail(Error(msg), kind, static_cast<int>(os_errno), result_);
  }

  // Only connection sockets are allowed. Under a restricted plan the address must be one of the
  // planned ones, compared after Unmap so IPv4-mapped IPv6 matches plain IPv4, and then pass the
  // plan's check. The first refusal is kept for FinishError. SOCK_CLOEXEC keeps the socket out of
  // child processes.
  static curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(ud);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (t->plan_.restricted) {
      IPAddr ip = IPAddr::FromSockaddr(&addr->addr).Unmap();
      Status ok = Ok();
      bool planned = ip.Valid() && std::any_of(t->plan_.addresses.begin(), t->plan_.addresses.end(),
                                               [&](const IPAddr& a) { return a.Unmap() == ip; });
      if (!planned) {
        ok = Fail("refused to connect to an address that was not checked: " + ip.String());
      } else if (t->plan_.check) {
        ok = t->plan_.check(ip);
      }
      if (!ok) {
        if (!t->refusal_) t->refusal_ = ok.error();
        return CURL_SOCKET_BAD;
      }
    }
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  // Each status line starts a fresh head, so 1xx heads are discarded. Up to three digits after the
  // first space form the status: "HTTP/1.1 204 No Content" gives 204, "HTTP/2 200" gives 200.
  static size_t OnHeader(char* data, size_t size, size_t count, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t n = size * count;
    if (t->head_done_) return n;  // trailers
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->resp_headers_ = Headers();
      t->status_ = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        size_t i = sp + 1;
        for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
        }
        t->status_ = code;
      }
      return n;
    }
    if (line.empty()) {
      // 1xx answers (100 Continue) precede the final one.
      if (t->status_ >= 200 || t->status_ == 101) t->head_done_ = true;
      return n;
    }
    // A leading space on the very first field is not folding, so that line goes on to the colon
    // parse.
    if ((line.front() == ' ' || line.front() == '\t') && !t->resp_headers_.Empty()) {
      return n;  // obsolete line folding; ignored
    }
    size_t colon = line.find(':');
    // Lines without a colon are dropped; only the value is trimmed, not the name.
    if (colon == std::string_view::npos) return n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->resp_headers_.Add(name, value);
    return n;
  }

  // All bytes are buffered for Read; a redirect's bytes are discarded by DrainRedirectBody.
  static size_t OnWrite(char* data, size_t size, size_t count, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t n = size * count;
    t->body_.append(data, n);
    return n;
  }

  static int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(ud);
    // Nonzero tells curl to stop the transfer.
    return t->abort_.load() ? 1 : 0;
  }

  struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };

  // Keeps the pool alive for Close even if the Client is gone.
  std::shared_ptr<Client::State> client_;
  // After the constructor's moves it still supplies the redirect policy.
  Request req_;
  ContextPtr parent_;
  ContextPtr ctx_;
  // Null when no timeout applies, so Close only cancels a context this Transfer created.
  CancelFunc cancel_;
  Duration header_timeout_{0};
  ContextCallback wake_;
  // Atomic so the context callback can set it while the drive loop and OnProgress read it.
  std::atomic<bool> abort_{false};
  std::mutex wake_mu_;
  // Non-null only while the handle is on its multi.
  CURLM* wake_multi_ = nullptr;  // guarded by wake_mu_

  // Held from the first BeginHop until Close, across every hop whose key matches.
  std::unique_ptr<CurlPair> pair_;
  bool added_ = false;
  bool closed_ = false;
  DialPlan plan_;
  // First refusal of the hop; later ones do not replace it.
  std::optional<Error> refusal_;
  std::unique_ptr<curl_slist, SlistFree> slist_;
  std::unique_ptr<curl_slist, SlistFree> resolve_list_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  Clock::time_point hop_start_;

  // The request of the current hop.
  std::string method_;
  URL url_;
  Headers headers_out_;
  std::string body_out_;
  bool decode_ = false;

  // The response of the current hop.
  bool head_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  Headers resp_headers_;
  std::string body_;
  // Offset of the next unread byte in body_.
  size_t body_pos_ = 0;
  // Once set, every later Read returns it.
  std::optional<Error> read_err_;
};

}  // namespace internal

namespace {

// Adapts Transfer::Read to Reader. It holds a reference, so the Transfer must outlive it;
// Response::Close drops this reader before the Transfer.
class TransferReader final : public Reader {
 public:
  explicit TransferReader(internal::Transfer& t) : t_(t) {}
  Result<size_t> Read(char* dst, size_t n) override { return t_.Read(dst, n); }

 private:
  internal::Transfer& t_;
};

}  // namespace

// A URL that fails to parse fails the call with the parser's error.
Result<Request> NewRequest(std::string method, std::string_view url, std::string body) {
  auto u = URL::Parse(url);
  if (!u) return Fail(u.error());
  Request r;
  r.method = std::move(method);
  r.url = std::move(*u);
  r.body = std::move(body);
  return r;
}

Response::~Response() { Close(); }

// Drops the decoder, then the raw reader, then the Transfer, since each reads from the next. An
// earlier error stays sticky; otherwise later reads get the closed-body error.
void Response::Close() {
  decoder_.reset();
  raw_.reset();
  if (transfer_) {
    transfer_->Close();
    transfer_.reset();
  }
  if (!sticky_) sticky_ = Error("read on closed response body");
}

// A cap of zero or less means no limit. At the limit, one byte is probed: a source at its end
// returns that result, while any extra byte gives kTooLarge. Below it, n is trimmed: cap 100, 90
// delivered and n 65536 reads at most 10.
Result<size_t> Response::ReadCapped(char* dst, size_t n) {
  Reader* src = decoder_ ? decoder_.get() : raw_.get();
  if (max_body_ <= 0) return src->Read(dst, n);
  if (delivered_ >= max_body_) {
    char probe;
    auto more = src->Read(&probe, 1);
    if (!more) return more;
    return Fail(WithNetDetail(
        Error("response body too large (limit " + std::to_string(max_body_) + " bytes)"),
        NetError::Kind::kTooLarge));
  }
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), max_body_ - delivered_));
  return src->Read(dst, n);
}

// Any error, end of stream included, becomes sticky; n of 0 returns 0 without touching the source.
Result<size_t> Response::Read(char* dst, size_t n) {
  if (sticky_) return Fail(*sticky_);
  if (n == 0) return size_t{0};
  auto got = ReadCapped(dst, n);
  if (!got) {
    sticky_ = got.error();
    return got;
  }
  delivered_ += static_cast<int64_t>(*got);
  return got;
}

// The proxy is read from options or the environment once, before options are moved into the state.
Client::Client(ClientOptions options) : state_(std::make_shared<State>()) {
  internal::EnsureCurlGlobalInit();
  state_->proxy = options.proxy ? *options.proxy : ProxyFromEnvironment();
  state_->options = std::move(options);
}

// Only the idle pool is cleared; transfers that still hold the State keep it alive.
Client::~Client() { state_->Clear(); }

void Client::CloseIdleConnections() { state_->Clear(); }

Result<std::unique_ptr<Response>> Client::Stream(const ContextPtr& ctx, Request request) {
  // Read before the request is moved into the Transfer.
  int64_t cap = request.max_body_bytes;
  auto transfer = std::make_unique<internal::Transfer>(state_, std::move(request), ctx);
  if (auto st = transfer->Start(); !st) return Fail(st.error());
  std::unique_ptr<Response> resp(new Response());
  resp->status_ = transfer->status();
  resp->headers_ = transfer->headers();
  resp->url_ = transfer->url();
  resp->max_body_ = cap;
  resp->raw_ = std::make_unique<TransferReader>(*transfer);
  // Decoding applies only when this code asked for compression, the server named a coding and a
  // decoder exists; otherwise the raw bytes and headers stay as received. Content-Length is
  // dropped since it no longer matches the decoded size.
  if (transfer->decode()) {
    std::string coding = resp->headers_.Get("Content-Encoding");
    if (!coding.empty()) {
      auto dec = NewDecodingReader(coding, *resp->raw_);
      if (dec) {
        resp->decoder_ = std::move(*dec);
        resp->headers_.Del("Content-Encoding");
        resp->headers_.Del("Content-Length");
        resp->uncompressed_ = true;
      }
    }
  }
  // raw_ points at the Transfer object, which keeps its address when the unique_ptr moves.
  resp->transfer_ = std::move(transfer);
  return resp;
}

// Reads in 64 KiB chunks until end of stream. With truncate_body, hitting the cap keeps the bytes
// delivered up to it and sets body_truncated; any other error fails the whole call. Destroying the
// Response on return closes the Transfer and pools its pair.
Result<Reply> Client::Do(const ContextPtr& ctx, Request request) {
  bool truncate = request.truncate_body;
  auto resp = Stream(ctx, std::move(request));
  if (!resp) return Fail(resp.error());
  Reply reply;
  reply.status = (*resp)->Status();
  reply.headers = (*resp)->Header();
  reply.url = (*resp)->FinalURL();
  char buf[64 << 10];
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof(buf));
    if (n) {
      reply.body.append(buf, *n);
      continue;
    }
    if (Is(n.error(), kEndOfStream)) break;
    const NetError* ne = AsNetError(n.error());
    if (truncate && ne != nullptr && ne->kind == NetError::Kind::kTooLarge) {
      reply.body_truncated = true;
      break;
    }
    return Fail(n.error());
  }
  return reply;
}

}  // namespace orvello::net
