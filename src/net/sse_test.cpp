#include "net/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace orvello::net {
namespace {

class TrickleReader final : public Reader {
 public:
  TrickleReader(std::string data, size_t step, std::optional<Error> end = std::nullopt)
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  Result<size_t> Read(char* dst, size_t n) override {
    if (pos_ >= data_.size()) return Fail(end_ ? *end_ : Error(kEndOfStream));
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  std::optional<Error> end_;
};

struct Ev {
  std::string event, data, id;
  friend bool operator==(const Ev&, const Ev&) = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.event << "|" << e.data << "|" << e.id << "}";
}

std::vector<Ev> ReadAllEvents(const std::string& input, size_t step, SSEOptions opts = {}) {
  TrickleReader src(input, step);
  SSEReader r(src, opts);
  std::vector<Ev> out;
  for (;;) {
    auto ev = r.Next();
    if (!ev) {
      EXPECT_TRUE(Is(ev.error(), kEndOfStream)) << ev.error().Message();
      return out;
    }
    out.push_back({ev->event, ev->data, ev->id});
  }
}

TEST(SSEReaderTest, Framing) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Ev> want;
  };
  const std::vector<Case> cases = {
      {"single", "data: hello\n\n", {{"", "hello", ""}}},
      {"event and id", "event: delta\nid: 7\ndata: {\"a\":1}\n\n", {{"delta", "{\"a\":1}", "7"}}},
      {"multi-line data", "data: a\ndata:b\ndata:  c\n\n", {{"", "a\nb\n c", ""}}},
      {"comments ignored", ": keep-alive\n\n:x\ndata: y\n\n", {{"", "y", ""}}},
      {"no data is no event", "event: ping\n\nid: 3\n\ndata: z\n\n", {{"", "z", "3"}}},
      {"empty data line dispatches", "data\n\ndata:\n\n", {{"", "", ""}, {"", "", ""}}},
      {"id persists, event resets",
       "event: e\nid: 1\ndata: a\n\ndata: b\n\n",
       {{"e", "a", "1"}, {"", "b", "1"}}},
      {"id with NUL ignored",
       std::string("id: 1\ndata: a\n\nid: x") + '\0' + "y\ndata: b\n\n",
       {{"", "a", "1"}, {"", "b", "1"}}},
      {"CRLF", "data: a\r\nevent: e\r\n\r\ndata: b\r\n\r\n", {{"e", "a", ""}, {"", "b", ""}}},
      {"CR alone", "data: a\rdata: b\r\rdata: c\r\r", {{"", "a\nb", ""}, {"", "c", ""}}},
      {"BOM skipped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {{"", "a", ""}}},
      {"unknown fields ignored", "foo: bar\ndata: a\nretry: x\n\n", {{"", "a", ""}}},
      {"no space after colon", "data:a b\n\n", {{"", "a b", ""}}},
      {"unterminated last event delivered", "data: a\n\ndata: b", {{"", "a", ""}, {"", "b", ""}}},
      {"blank lines only", "\n\n\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{2}, size_t{7}, c.input.size() + 1}) {
      EXPECT_EQ(ReadAllEvents(c.input, step), c.want) << c.name << " step " << step;
    }
  }
}

TEST(SSEReaderTest, UnterminatedEventDroppedWhenAsked) {
  SSEOptions opts;
  opts.deliver_unterminated = false;
  EXPECT_EQ(ReadAllEvents("data: a\n\ndata: b\n", 3, opts), (std::vector<Ev>{{"", "a", ""}}));
}

TEST(SSEReaderTest, RetryField) {
  StringReader src("retry: 1500\ndata: a\n\nretry: 2x\ndata: b\n\n");
  SSEReader r(src);
  auto a = r.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->retry, std::chrono::milliseconds(1500));
  auto b = r.Next();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->retry.has_value());
  EXPECT_EQ(r.Retry(), std::chrono::milliseconds(1500));
}

// Retry values beyond what a duration holds, however many digits, are clamped, never wrapped.
TEST(SSEReaderTest, RetryFieldIsClamped) {
  const Duration max = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max());
  struct Case {
    std::string value;
    Duration want;
  };
  const std::vector<Case> cases = {
      {"9223372036854", std::chrono::milliseconds(9223372036854)},
      {"9223372036855", max},
      {"9999999999999", max},
      {"99999999999999999999999999999", max},
      {"0", Duration::zero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    StringReader src("retry: " + c.value + "\ndata: a\n\n");
    SSEReader r(src);
    auto ev = r.Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->retry, c.want);
    EXPECT_GE(*ev->retry, Duration::zero());
  }
}

// A line longer than the cap fails the same way whether it arrives whole or in pieces, and a
// line exactly at the cap is read in every case.
TEST(SSEReaderTest, LineCapDoesNotDependOnReadSizes) {
  SSEOptions opts;
  opts.max_event_bytes = 64;
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    for (std::string_view end : {"\n", "\r\n", "\r"}) {
      TrickleReader long_line(":" + std::string(64, 'c') + std::string(end) + "data: a\n\n", chunk,
                              Error(kEndOfStream));
      SSEReader r(long_line, opts);
      auto ev = r.Next();
      ASSERT_FALSE(ev);
      EXPECT_EQ(ev.error().Message(), "sse: event too large");

      TrickleReader at_cap("event: " + std::string(57, 'e') + std::string(end) + "data: a\n\n",
                           chunk, Error(kEndOfStream));
      SSEReader ok(at_cap, opts);
      auto got = ok.Next();
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->event, std::string(57, 'e'));
    }
  }
}

TEST(SSEReaderTest, OversizedEventFails) {
  SSEOptions opts;
  opts.max_event_bytes = 64;
  StringReader lines("data: " + std::string(40, 'x') + "\ndata: " + std::string(40, 'y') + "\n\n");
  SSEReader r(lines, opts);
  auto ev = r.Next();
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Message(), "sse: event too large");

  StringReader one_line("data: " + std::string(200, 'x'));
  SSEReader r2(one_line, opts);
  ev = r2.Next();
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Message(), "sse: event too large");
}

TEST(SSEReaderTest, ReadErrorIsReturnedAndTheCutEventDropped) {
  TrickleReader src("data: a\n\ndata: partial\n", 4, Error("connection reset by peer"));
  SSEReader r(src);
  auto a = r.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, "a");
  auto b = r.Next();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "connection reset by peer");
  EXPECT_FALSE(r.Next());
}

}  // namespace
}  // namespace orvello::net
