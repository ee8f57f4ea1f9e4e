/*
 * Tests HeadTailBuffer by cutting a patterned stream into writes of chosen sizes, feeding them in
 * order, then comparing Head, Tail, String, Seen, Truncated and OmittedBytes with slices of the
 * same stream. The table covers the exact limit, cuts during small and huge writes, a head-only
 * cap and the unlimited setting; a second test checks that empty writes change nothing.
 */
#include "process/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvello::process {
namespace {

// A stream of n distinct-looking bytes, so that head and tail positions can be checked.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Neighbouring bytes differ (i=0 gives 'a', i=1 gives 'h'), so a head or tail taken from the
  // wrong offset fails the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

struct BufferCase {
  const char* name;
  size_t head_max;
  size_t tail_max;
  size_t total;
  std::vector<size_t> writes;  // sizes of the writes that make up the stream; empty = one write
};

TEST(HeadTailBufferTest, KeepsHeadAndTailAndCountsTheRest) {
  const std::vector<BufferCase> cases = {
      {"exactly the limit stays whole", 8192, 57344, 65536, {}},
      {"one byte under the limit", 8192, 57344, 65535, {1000, 64535}},
      {"one write past the limit", 8192, 57344, 100000, {}},
      {"small writes past the limit", 8192, 57344, 100000, std::vector<size_t>(100, 1000)},
      {"cut inside the held bytes", 8192, 57344, 70000, {60000, 10000}},
      {"huge write after the cut", 8192, 57344, 500000, {70000, 400000, 30000}},
      {"head only (a plain cap)", 100, 0, 250, {90, 20, 140}},
      {"tiny writes, long stream", 16, 32, 5000, std::vector<size_t>(5000, 1)},
      {"unlimited never cuts", HeadTailBuffer::kUnlimited, 0, 300000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = Pattern(c.total);
    HeadTailBuffer buf(c.head_max, c.tail_max);
    // An empty size list means the whole stream arrives in one write.
    std::vector<size_t> writes = c.writes.empty() ? std::vector<size_t>{c.total} : c.writes;
    size_t off = 0;
    for (size_t w : writes) {
      EXPECT_EQ(buf.Write(std::string_view(stream).substr(off, w)), w);
      off += w;
    }
    // The sizes must add up to total, or the expected slices below would describe a different
    // stream.
    ASSERT_EQ(off, c.total);
    EXPECT_EQ(buf.Seen(), static_cast<int64_t>(c.total));
    // kUnlimited is tested first, so the sum is never formed with it, where unsigned addition
    // could wrap.
    bool cut = c.head_max != HeadTailBuffer::kUnlimited && c.total > c.head_max + c.tail_max;
    EXPECT_EQ(buf.Truncated(), cut);
    if (!cut) {
      EXPECT_EQ(buf.Head(), stream);
      EXPECT_EQ(buf.Tail(), "");
      EXPECT_EQ(buf.OmittedBytes(), 0);
      continue;
    }
    EXPECT_EQ(buf.Head(), stream.substr(0, c.head_max));
    EXPECT_EQ(buf.Tail(), stream.substr(c.total - c.tail_max));
    // For "one write past the limit": 100000 - 8192 - 57344 = 34464 bytes omitted.
    EXPECT_EQ(buf.OmittedBytes(), static_cast<int64_t>(c.total - c.head_max - c.tail_max));
    EXPECT_EQ(buf.String(), stream.substr(0, c.head_max) + stream.substr(c.total - c.tail_max));
  }
}

TEST(HeadTailBufferTest, EmptyWritesChangeNothing) {
  HeadTailBuffer buf(4, 4);
  EXPECT_EQ(buf.Write(""), 0u);
  buf.Write("0123456789");
  buf.Write("");
  EXPECT_EQ(buf.Head(), "0123");
  EXPECT_EQ(buf.Tail(), "6789");
  // Ten bytes with head 4 and tail 4 leave "45" out, so 2 bytes omitted.
  EXPECT_EQ(buf.OmittedBytes(), 2);
}

}  // namespace
}  // namespace orvello::process
