#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "net/reader.h"

namespace orvello::net {
namespace {

// Hands out its data a few bytes at a time.
class TrickleReader final : public Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* dst, size_t n) override {
    if (pos_ >= data_.size()) return Fail(kEndOfStream);
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(ReaderTest, ReadAllCapIsExactAtTheLimit) {
  for (int64_t cap : {0, 9, 10, 11}) {
    StringReader r("0123456789");
    bool truncated = true;
    auto all = ReadAll(r, cap, &truncated);
    ASSERT_TRUE(all);
    if (cap == 9) {
      EXPECT_EQ(*all, "012345678");
      EXPECT_TRUE(truncated);
    } else {
      EXPECT_EQ(*all, "0123456789") << cap;
      EXPECT_FALSE(truncated) << cap;
    }
  }
}

TEST(ReaderTest, LineReaderKeepsLineBreaksAndTheLastPartialLine) {
  for (size_t step : {1, 2, 100}) {
    TrickleReader src("a\r\n\nbc\nlast", step);
    LineReader lines(src, 16);
    std::vector<std::string> got;
    for (;;) {
      auto line = lines.ReadLine();
      if (!line) {
        EXPECT_TRUE(Is(line.error(), kEndOfStream));
        break;
      }
      got.push_back(*line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a\r\n", "\n", "bc\n", "last"})) << step;
  }
}

TEST(ReaderTest, LineReaderRefusesOverlongLines) {
  StringReader src(std::string(100, 'x') + "\n");
  LineReader lines(src, 16, 50);
  auto line = lines.ReadLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().Message(), "line too long");
}

}  // namespace
}  // namespace orvello::net
