/*
 * Checks the digests against well-known test vectors, streaming SHA-256 against the one-shot
 * digest at several piece sizes, and base64 in both alphabets, including the exact error offsets
 * the decoder reports.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvello {
namespace {

TEST(HashTest, KnownDigests) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(HashTest, StreamingSha256MatchesOneShotAndStartsOver) {
  std::string data(100000, 'x');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 % 251);
  Sha256Hasher h;
  // 4093 does not divide 100000, so the last piece is short; substr clamps it to the end of the
  // data.
  for (size_t i = 0; i < data.size(); i += 4093) h.Update(std::string_view(data).substr(i, 4093));
  EXPECT_EQ(h.FinishHex(), Sha256Hex(data));
  // After Finish the hasher starts from nothing again.
  EXPECT_EQ(h.FinishHex(), Sha256Hex(""));
  h.Update("abc");
  EXPECT_EQ(h.Finish(), Sha256("abc"));
}

TEST(HashTest, StreamedDigestEqualsWholeDigest) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7));
  // The sizes cover single bytes, either side of the 64-byte SHA-256 block, a large block and the
  // whole input in one piece.
  for (size_t piece : {1u, 63u, 64u, 4096u, 100000u}) {
    SCOPED_TRACE(piece);
    Sha256Hasher h;
    for (size_t at = 0; at < data.size(); at += piece)
      h.Update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(h.FinishHex(), Sha256Hex(data));
  }
  Sha256Hasher empty;
  EXPECT_EQ(empty.FinishHex(), Sha256Hex(""));
}

TEST(Base64Test, EncodesAndRoundTrips) {
  struct Case {
    std::string plain;
    std::string std;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.std);
    EXPECT_EQ(Base64URLEncode(c.plain), c.url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.plain);
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.plain);
  }
  // Newlines inside and after the groups are skipped.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
}

TEST(Base64Test, RejectsBadInput) {
  struct Case {
    std::string text;
    bool url;
    int offset;
  };
  // Each offset follows DecodeQuantum: a group cut short reports its start, a bad symbol its own
  // index, and data after the padding the index where that data begins.
  const std::vector<Case> cases = {
      {"Zg", false, 0},        // padding missing
      {"Zg=", false, 3},       // one "=" of two
      {"Z===", false, 1},      // padding after one symbol
      {"Zm9v!", false, 4},     // not in the alphabet
      {"Zg==Zg==", false, 4},  // data after padding
      {"Zm9v+", true, 4},      // standard symbol in the URL alphabet
      {"Zg==", true, 2},       // padding in the unpadded form
      {"Z", true, 0},          // a lone symbol
  };
  for (const Case& c : cases) {
    auto got = c.url ? Base64URLDecode(c.text) : Base64Decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.text;
  }
}

}  // namespace
}  // namespace orvello
