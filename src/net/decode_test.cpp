#include "net/decode.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace orvello::net {
namespace {

std::string Deflate(std::string_view in, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Brotli(std::string_view in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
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

Result<std::string> Decode(std::string_view coding, std::string encoded, size_t step = 1 << 20) {
  ChunkReader src(std::move(encoded), step);
  auto dec = NewDecodingReader(coding, src);
  if (!dec) return Fail(dec.error());
  return ReadAll(**dec);
}

std::string Sample() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i) + " of the sample text\n";
  return s;
}

TEST(DecodeTest, RoundTripsEveryCodingInAnyChunking) {
  const std::string plain = Sample();
  struct Case {
    const char* coding;
    std::string encoded;
  };
  const Case cases[] = {
      {"gzip", Deflate(plain, 16 + MAX_WBITS)},
      {" GZIP ", Deflate(plain, 16 + MAX_WBITS)},
      {"deflate", Deflate(plain, -MAX_WBITS)},  // raw
      {"deflate", Deflate(plain, MAX_WBITS)},   // zlib wrapper
      {"br", Brotli(plain)},
      {"identity", plain},
      {"", plain},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      auto got = Decode(c.coding, c.encoded, step);
      ASSERT_TRUE(got) << c.coding << ": " << got.error().Message();
      EXPECT_TRUE(*got == plain) << c.coding << " step " << step;
    }
  }
}

TEST(DecodeTest, ConcatenatedGzipMembers) {
  auto got = Decode("gzip", Deflate("one ", 31) + Deflate("two", 31));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "one two");
}

TEST(DecodeTest, Failures) {
  const std::string plain = Sample();
  auto unsupported = Decode("gzip, br", "x");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), "unsupported content encoding \"gzip, br\"");
  EXPECT_EQ(Decode("compress", "x").error().Message(), "unsupported content encoding \"compress\"");

  auto bad_header = Decode("gzip", "not gzip at all");
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error().Message(), "gzip: invalid header");

  for (const char* coding : {"gzip", "deflate", "br"}) {
    std::string full = std::string(coding) == "br"     ? Brotli(plain)
                       : std::string(coding) == "gzip" ? Deflate(plain, 31)
                                                       : Deflate(plain, -15);
    auto cut = Decode(coding, full.substr(0, full.size() / 2), 100);
    ASSERT_FALSE(cut) << coding;
    EXPECT_EQ(cut.error().Message(), "unexpected EOF") << coding;
    EXPECT_TRUE(Decode(coding, "")) << "empty body reads as empty: " << coding;
  }
  EXPECT_FALSE(Decode("br", "\xff\xff\xff\xff garbage"));
}

}  // namespace
}  // namespace orvello::net
