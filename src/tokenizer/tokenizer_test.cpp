/*
 * Checks the built-in encodings against a reference encoder run under Node, then checks fixed
 * token ids, the model-to-encoding table, agreement with the tokenizer package's own table, and
 * concurrent first use. Corpus gathers the texts, OracleCounts sends them to oracle.js as JSON and
 * reads back one count per text, and the parameterized test compares each count with both
 * CountOrdinary and the length of EncodeOrdinary. The oracle comparison skips only when no Node
 * path was configured; a build without tables fails instead.
 */
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "process/command.h"

namespace orvello::tokenizer {
namespace {

// A file that cannot be opened yields an empty string, which ModelTableAgreesWithThePackage takes
// as "package not installed".
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The texts the oracle compares: the shared corpus plus cases that are easier made in code.
std::vector<std::string> Corpus() {
  std::vector<std::string> texts;
  // The corpus file holds an object whose "texts" member is an array of strings.
  auto doc = json::Parse(ReadFile(std::string(ORVELLO_SOURCE_DIR) + "/testdata/tokenizer/corpus.json"));
  EXPECT_TRUE(doc.has_value());
  for (const auto& t : (*doc)["texts"]) texts.push_back(t.get<std::string>());
  // Every White_Space character, and U+180E (not White_Space), between words and in runs.
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                     0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0x180E, 0x200B, 0xFEFF}) {
    const std::string ch = text::EncodeRune(c);
    // Each character appears alone, twice and three times, and before a newline and punctuation,
    // so whitespace splitting is exercised on runs of length one to three.
    texts.push_back("a" + ch + "b " + ch + ch + "c" + ch + ch + ch + "\n" + ch + "!" + ch);
  }
  // A 24 KB word (merged through the heap) and a long run of one multi-byte character.
  std::string word;
  // The letters vary with no spaces or digits, so the whole 24576-byte string stays one pre-token
  // and all of its merging happens in one word.
  for (int i = 0; word.size() < 24 * 1024; i++) word += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  texts.push_back(word);
  std::string han;
  // 3000 characters drawn from 2000 consecutive code points starting at U+4E00, each three bytes
  // in UTF-8, so 9000 bytes in one run.
  for (int i = 0; i < 3000; i++) han += text::EncodeRune(0x4E00 + (i * 37) % 2000);
  texts.push_back(han);
  // Digit runs and malformed bytes (each counts as U+FFFD).
  texts.push_back("1 12 123 1234 12345 123456789012345678901234567890");
  // Stray lead bytes, a truncated three-byte sequence and a lone continuation byte.
  texts.push_back(std::string("bad \xff\xfe bytes \xc3 cut \xe4\xb8 end\x80"));
  // Pseudo-random text over a mixed alphabet.
  const std::vector<std::string> alphabet = {"a", "b", "Z", " ", "  ", "\n", "'s", "'LL", "1",
                                             "22", ".", "(", ")", "{", "é", "中", "😀", "\t",
                                             "\r\n", "_", "-", "/", "<|", "|>", "ſ", "K"};
  uint64_t x = 12345;
  for (int t = 0; t < 20; t++) {
    std::string s;
    for (int i = 0; i < 400; i++) {
      // A 64-bit linear congruential step from the fixed seed 12345, so the 20 texts of 400 picks
      // are identical on every run; the bits from 33 upward choose the alphabet entry.
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      s += alphabet[(x >> 33) % alphabet.size()];
    }
    texts.push_back(s);
  }
  return texts;
}

std::vector<size_t> OracleCounts(std::string_view encoding, const std::vector<std::string>& texts) {
  json::Writer w;
  w.BeginObject().Field("encoding", encoding).Key("texts").BeginArray();
  // The oracle receives the valid-UTF-8 form, with malformed bytes already replaced, and Base64
  // carries those bytes through JSON unchanged.
  for (const auto& t : texts) w.String(Base64Encode(text::ToValidUTF8(t)));
  w.EndArray().EndObject();
  process::Command cmd;
  cmd.argv = {ORVELLO_NODE, std::string(ORVELLO_SOURCE_DIR) + "/src/tokenizer/oracle.js"};
  cmd.stdin_data = w.Take();
  cmd.stdout_to = process::Output::Capture();
  cmd.stderr_to = process::Output::Capture();
  auto run = process::Run(Background(), cmd);
  // On failure the oracle's stderr is shown with the assertion.
  EXPECT_TRUE(run.Success()) << run.stderr_buf.String();
  auto doc = json::Parse(run.stdout_buf.String());
  std::vector<size_t> counts;
  // Unparsable or non-array output leaves the vector empty, so the size assertion in the test
  // fails instead of the loop indexing past the end.
  if (doc && doc->is_array()) {
    for (const auto& c : *doc) counts.push_back(c.get<size_t>());
  }
  return counts;
}

class OracleTest : public ::testing::TestWithParam<const char*> {};

TEST_P(OracleTest, CountsEqualTheReferenceEncoder) {
  const Encoding* enc = GetEncoding(GetParam());
  ASSERT_NE(enc, nullptr) << "the build has no encoder tables";
  if (std::string(ORVELLO_NODE).empty()) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> texts = Corpus();
  const std::vector<size_t> want = OracleCounts(GetParam(), texts);
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    // The text is cut to 80 bytes so the 24 KB word does not flood the failure message.
    EXPECT_EQ(enc->CountOrdinary(texts[i]), want[i]) << "text " << i << ": " << texts[i].substr(0, 80);
    EXPECT_EQ(enc->EncodeOrdinary(texts[i]).size(), want[i]) << "text " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, OracleTest, ::testing::Values("cl100k_base", "o200k_base"));

TEST(TokenizerTest, KnownTokens) {
  const Encoding* cl = GetEncoding("cl100k_base");
  const Encoding* o = GetEncoding("o200k_base");
  ASSERT_NE(cl, nullptr);
  ASSERT_NE(o, nullptr);
  // Exact ids are compared here, not just counts, so a table decoded with shifted ranks is caught
  // even if counts agree.
  EXPECT_EQ(cl->EncodeOrdinary("hello world"), (std::vector<uint32_t>{15339, 1917}));
  EXPECT_EQ(o->EncodeOrdinary("hello world"), (std::vector<uint32_t>{24912, 2375}));
  EXPECT_EQ(cl->CountOrdinary(""), 0u);
  // Counted as ordinary text, the special-token string splits into seven tokens instead of one.
  EXPECT_EQ(cl->CountOrdinary("<|endoftext|>"), 7u);  // plain text, not the special token
  EXPECT_EQ(GetEncoding("p50k_base"), nullptr);
  EXPECT_EQ(cl->Name(), "cl100k_base");
}

TEST(TokenizerTest, ModelTable) {
  struct Case {
    const char* model;
    const char* encoding;
  };
  // The cases cover trimming and lower-casing (" GPT-4.1 "), several model families, and names
  // that map to no encoding, including the empty name.
  const Case cases[] = {
      {"gpt-4o-mini", "o200k_base"}, {" GPT-4.1 ", "o200k_base"}, {"gpt-5-codex", "o200k_base"},
      {"chatgpt-4o-latest", "o200k_base"}, {"o3-mini", "o200k_base"}, {"o1", "o200k_base"},
      {"gpt-4-turbo", "cl100k_base"}, {"gpt-4.5-preview", "o200k_base"},
      {"gpt-35-turbo", "cl100k_base"}, {"text-embedding-3-small", "cl100k_base"},
      {"davinci-002", "cl100k_base"}, {"claude-3-5-sonnet", ""}, {"deepseek-chat", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodingNameForModel(c.model), c.encoding) << c.model;
  EXPECT_EQ(EncodingForModel("claude"), nullptr);
  EXPECT_EQ(EncodingForModel("gpt-4o"), GetEncoding("o200k_base"));
}

// The package's own model table agrees on every model it gives one of our two encodings.
TEST(TokenizerTest, ModelTableAgreesWithThePackage) {
  const std::string file = std::string(ORVELLO_SOURCE_DIR) +
                           "/third_party/tiktoken/node_modules/tiktoken/model_to_encoding.json";
  const std::string text = ReadFile(file);
  // ReadFile returns "" when the file is absent.
  if (text.empty()) GTEST_SKIP() << "the tokenizer package is not installed";
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc.has_value());
  int checked = 0;
  for (const auto& [model, encoding] : doc->items()) {
    const std::string e = encoding.get<std::string>();
    // Models the package maps to other encodings are not checked, since only these two are built
    // in.
    if (e != "cl100k_base" && e != "o200k_base") continue;
    EXPECT_EQ(EncodingNameForModel(model), e) << model;
    checked++;
  }
  // Guards against a file that parsed but held too few entries for the loop to prove anything.
  EXPECT_GT(checked, 10);
}

TEST(TokenizerTest, ConcurrentFirstUseAndLargeInput) {
  std::vector<std::thread> threads;
  std::vector<size_t> counts(8);
  std::string big;
  while (big.size() < (10 << 20)) big += "Lorem ipsum dolor sit amet, 12345 consectetur;\n";
  for (int i = 0; i < 8; i++) {
    // Even threads take o200k_base and odd threads cl100k_base, so both tables are decoded under a
    // race; each thread writes only its own element of counts.
    threads.emplace_back([i, &counts] {
      counts[i] = GetEncoding(i % 2 ? "cl100k_base" : "o200k_base")->CountOrdinary("hello there");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts[0], counts[2]);
  EXPECT_EQ(counts[1], counts[3]);
  // 10 MB of text and text with NUL bytes count without trouble.
  EXPECT_GT(GetEncoding("cl100k_base")->CountOrdinary(big), 0u);
  // The length-taking constructor keeps the three embedded NUL bytes in the six-byte string.
  EXPECT_GT(GetEncoding("cl100k_base")->CountOrdinary(std::string("a\0b\0\0c", 6)), 0u);
}

}  // namespace
}  // namespace orvello::tokenizer
