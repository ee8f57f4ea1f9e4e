// The token statistics of the DAILY entries a store holds decoded (see daily_file.h): token
// ids, postings with term counts, document lengths and the tokens of each entry's tags and
// entities, so a search touches only the entries that share a token with the query.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "longmemory/entry.h"

namespace orvello::longmemory::internal {

struct Posting {
  uint32_t doc;  // index of the entry
  uint32_t tf;   // occurrences of the token in its tokens
};

class LexicalIndex {
 public:
  static constexpr uint32_t kNoToken = UINT32_MAX;

  // Covers entries[0, entries.size()): rebuilt when content_version differs from the one it
  // was built for (or it covers more entries than there are), else extended by the new ones.
  // A rebuild after a reload takes the tokens of the entries taken over (`reused`, see
  // DailyFile) from the index when it was built for `reused_from`, instead of tokenizing them.
  void Sync(const std::vector<Entry>& entries, uint64_t content_version,
            const std::vector<int32_t>& reused = {}, uint64_t reused_from = 0);

  size_t Size() const { return lengths_.size(); }
  uint32_t Find(std::string_view token) const;
  const std::vector<Posting>& PostingsOf(uint32_t token) const { return postings_[token]; }
  uint32_t Length(size_t doc) const { return lengths_[doc]; }
  // The ids of the tokens of the entry's tags, then entities, each tokenized alone.
  std::span<const uint32_t> TagTokens(size_t doc) const {
    return {tag_tokens_.data() + tag_begin_[doc], tag_tokens_.data() + tag_begin_[doc + 1]};
  }
  // The indexes of the entries with this id (entries: those the index covers).
  std::vector<uint32_t> DocsOf(const std::vector<Entry>& entries, std::string_view id);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void Add(const Entry& e);
  // Adds a document of these tokens (text, tags and entities) and tag tokens.
  void AddTokens(std::span<const uint32_t> tokens, std::span<const uint32_t> tags);
  // Counts the tokens of the document that starts at doc_tokens_[from].
  void Count(size_t from);
  uint32_t Intern(std::string_view token);

  uint64_t version_ = 0;
  bool built_ = false;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
  std::vector<std::vector<Posting>> postings_;
  std::vector<uint32_t> lengths_;
  std::vector<uint32_t> tag_begin_{0};
  std::vector<uint32_t> tag_tokens_;
  std::vector<uint32_t> doc_begin_{0};  // each document's tokens, in order
  std::vector<uint32_t> doc_tokens_;
  std::unordered_multimap<std::string, uint32_t, Hash, std::equal_to<>> docs_by_id_;
  size_t docs_by_id_size_ = 0;  // entries covered by docs_by_id_
};

}  // namespace orvello::longmemory::internal
