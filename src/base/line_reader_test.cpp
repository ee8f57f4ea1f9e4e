#include "base/line_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fd.h"

namespace orvello {
namespace {

std::vector<std::string> ReadAll(LineReader& reader) {
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.Next(line)) lines.emplace_back(line);
  return lines;
}

// Readers from an offset share the descriptor with each other and with plain reads: each
// reads its own bytes and the descriptor's position stays where it was.
TEST(LineReaderTest, ReadsFromAnOffsetLeavingThePositionAlone) {
  UniqueFd fd(::memfd_create("lines", MFD_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  const std::string text = "ab\ncd\n\nlong line\nend";
  ASSERT_EQ(::write(fd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::lseek(fd.Get(), 1, SEEK_SET), 1);

  struct Case {
    int64_t offset;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0, {"ab", "cd", "", "long line", "end"}},
      {3, {"cd", "", "long line", "end"}},
      {4, {"d", "", "long line", "end"}},
      {6, {"", "long line", "end"}},
      {static_cast<int64_t>(text.size()) - 1, {"d"}},
      {static_cast<int64_t>(text.size()), {}},
      {100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // A small buffer, so lines cross refills and the buffer grows.
    LineReader reader(fd.Get(), "lines", {.initial_buffer = 2, .offset = c.offset});
    EXPECT_EQ(ReadAll(reader), c.lines);
    EXPECT_FALSE(reader.error());
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 1);
  }

  // Without an offset the reader goes on from the position.
  LineReader reader(fd.Get(), "lines", {.initial_buffer = 2});
  EXPECT_EQ(ReadAll(reader), (std::vector<std::string>{"b", "cd", "", "long line", "end"}));
}

}  // namespace
}  // namespace orvello
