#include "longmemory/lexical_index.h"

#include <algorithm>

#include "longmemory/tokenize.h"

namespace orvello::longmemory::internal {

uint32_t LexicalIndex::Find(std::string_view token) const {
  auto it = ids_.find(token);
  return it == ids_.end() ? kNoToken : it->second;
}

uint32_t LexicalIndex::Intern(std::string_view token) {
  auto it = ids_.find(token);
  if (it != ids_.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(postings_.size());
  ids_.emplace(std::string(token), id);
  postings_.emplace_back();
  return id;
}

void LexicalIndex::Add(const Entry& e) {
  const uint32_t doc = static_cast<uint32_t>(lengths_.size());
  uint32_t length = 0;
  auto count = [&](std::string_view token) {
    ++length;
    std::vector<Posting>& list = postings_[Intern(token)];
    if (!list.empty() && list.back().doc == doc) {
      ++list.back().tf;
    } else {
      list.push_back({doc, 1});
    }
  };
  // The same tokens as EntryTokens: text, tags and entities joined by single spaces, which
  // never join two runs.
  ForEachToken(e.text, count);
  for (const std::string& t : e.tags) ForEachToken(t, count);
  for (const std::string& t : e.entities) ForEachToken(t, count);
  lengths_.push_back(length);
  for (const auto* list : {&e.tags, &e.entities}) {
    for (const std::string& t : *list) {
      ForEachToken(t, [&](std::string_view token) { tag_tokens_.push_back(Intern(token)); });
    }
  }
  tag_begin_.push_back(static_cast<uint32_t>(tag_tokens_.size()));
}

void LexicalIndex::Sync(const std::vector<Entry>& entries, uint64_t content_version) {
  if (!built_ || version_ != content_version || Size() > entries.size()) {
    *this = LexicalIndex();
    built_ = true;
    version_ = content_version;
  }
  for (size_t i = Size(); i < entries.size(); ++i) Add(entries[i]);
}

std::vector<uint32_t> LexicalIndex::DocsOf(const std::vector<Entry>& entries, std::string_view id) {
  for (; docs_by_id_size_ < std::min(entries.size(), Size()); ++docs_by_id_size_) {
    docs_by_id_.emplace(entries[docs_by_id_size_].id, static_cast<uint32_t>(docs_by_id_size_));
  }
  std::vector<uint32_t> out;
  auto [from, to] = docs_by_id_.equal_range(id);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

}  // namespace orvello::longmemory::internal
