// The one tokenizer of long-term memory, shared by lexical search, the hashing embedder and
// the relationship graph. Text is lower-cased per character; runs of letters, decimal digits,
// "_" and "-" are words; runs of Han, Hiragana, Katakana and Hangul characters give their
// single character, or, from two characters on, each overlapping pair; everything else (and a
// malformed byte) separates. There are no stop words and no stemming.
//
//   Tokenize("Multi-step_v2, don't!")  → multi-step_v2, don, t
//   Tokenize("使用中文")               → 使用, 用中, 中文
//   Tokenize("abc中文def")             → abc, 中文, def
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvello::longmemory {

// Han, Hiragana, Katakana or Hangul (by the character's script property).
bool IsCJK(char32_t r);

// The tokens of text in order, repeats kept.
std::vector<std::string> Tokenize(std::string_view text);

// Calls fn with each token of text in order; the view lives until fn returns.
void ForEachToken(std::string_view text, const std::function<void(std::string_view)>& fn);

}  // namespace orvello::longmemory
