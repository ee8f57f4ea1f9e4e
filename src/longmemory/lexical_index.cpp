/*
 * Keeps an inverted index over entries so a search reads only the documents that share a token
 * with the query. Each token string is interned to a dense id. Each document's token ids are
 * appended to one flat array, with begin offsets, and each token id has a posting list of the
 * documents that hold it and how often. Add tokenizes an entry and AddTokens copies ids already
 * produced; both end in Count, which appends the postings, the length and the end offsets of the
 * new document. Sync chooses between extending the index and rebuilding it, and a rebuild may
 * reuse the previous build's token ids. DocsOf maps entry ids to document indexes lazily.
 */
#include "longmemory/lexical_index.h"

#include <algorithm>

#include "longmemory/tokenize.h"

namespace orvello::longmemory::internal {

// Looks up without interning, so querying never grows the vocabulary; an unknown token gives
// kNoToken.
uint32_t LexicalIndex::Find(std::string_view token) const {
  auto it = ids_.find(token);
  return it == ids_.end() ? kNoToken : it->second;
}

uint32_t LexicalIndex::Intern(std::string_view token) {
  auto it = ids_.find(token);
  if (it != ids_.end()) return it->second;
  // The new id equals the number of posting lists, so ids stay dense and postings_[id] exists as
  // soon as the id is handed out.
  const uint32_t id = static_cast<uint32_t>(postings_.size());
  ids_.emplace(std::string(token), id);
  postings_.emplace_back();
  return id;
}

void LexicalIndex::Add(const Entry& e) {
  // The same tokens as EntryTokens: text, tags and entities joined by single spaces, which
  // never join two runs. The tags' and entities' tokens are also the tag tokens.
  const size_t from = doc_tokens_.size();
  auto intern = [&](std::string_view token) { doc_tokens_.push_back(Intern(token)); };
  ForEachToken(e.text, intern);
  // Tokens from here to the end of the document come from tags and entities, and they are copied
  // into tag_tokens_ as well.
  const size_t tags_from = doc_tokens_.size();
  for (const std::string& t : e.tags) ForEachToken(t, intern);
  for (const std::string& t : e.entities) ForEachToken(t, intern);
  tag_tokens_.insert(tag_tokens_.end(), doc_tokens_.begin() + static_cast<ptrdiff_t>(tags_from),
                     doc_tokens_.end());
  Count(from);
}

void LexicalIndex::AddTokens(std::span<const uint32_t> tokens, std::span<const uint32_t> tags) {
  const size_t from = doc_tokens_.size();
  doc_tokens_.insert(doc_tokens_.end(), tokens.begin(), tokens.end());
  tag_tokens_.insert(tag_tokens_.end(), tags.begin(), tags.end());
  Count(from);
}

// Documents are numbered in order, and each call handles only the newest one. A token already seen
// in this document is therefore the last entry of its list, and each list stays sorted by doc.
void LexicalIndex::Count(size_t from) {
  const uint32_t doc = static_cast<uint32_t>(lengths_.size());
  for (size_t i = from; i < doc_tokens_.size(); ++i) {
    std::vector<Posting>& list = postings_[doc_tokens_[i]];
    // Example: doc 3 with tokens [a, b, a] leaves a's list ending in {3, 2} and b's list ending in
    // {3, 1}.
    if (!list.empty() && list.back().doc == doc) {
      ++list.back().tf;
    } else {
      list.push_back({doc, 1});
    }
  }
  // The length counts every token, repeats and tag or entity tokens included.
  lengths_.push_back(static_cast<uint32_t>(doc_tokens_.size() - from));
  doc_begin_.push_back(static_cast<uint32_t>(doc_tokens_.size()));
  tag_begin_.push_back(static_cast<uint32_t>(tag_tokens_.size()));
}

void LexicalIndex::Sync(const std::vector<Entry>& entries, uint64_t content_version,
                        const std::vector<int32_t>& reused, uint64_t reused_from) {
  // The index is rebuilt when it was never built, when the content version changed, or when it
  // covers more entries than now exist; otherwise it is only extended.
  if (!built_ || version_ != content_version || Size() > entries.size()) {
    // The old index is moved aside so its token arrays can still be read while this object starts
    // empty; docs_by_id_ is reset too.
    LexicalIndex old = std::move(*this);
    *this = LexicalIndex();
    built_ = true;
    version_ = content_version;
    // Only an index of the entries as they were before the reload knows their tokens.
    const bool take_over = old.built_ && old.version_ == reused_from && !reused.empty();
    if (take_over) {
      // Token ids stay as they were; tokens no entry holds any more keep empty postings.
      ids_ = std::move(old.ids_);
      // Postings start empty after the reset, so every kept id needs a list before Count indexes
      // postings_ by it.
      postings_.resize(ids_.size());
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      // reused[i] is the old document index for entry i; a negative value, a missing slot or an
      // index past the old size makes the entry be tokenized again.
      const int32_t j = take_over && i < reused.size() ? reused[i] : -1;
      if (j >= 0 && static_cast<size_t>(j) < old.Size()) {
        const size_t k = static_cast<size_t>(j);
        // The old document's token range runs from doc_begin_[k] to doc_begin_[k + 1]; the ids
        // stay valid because ids_ was taken over.
        AddTokens({old.doc_tokens_.data() + old.doc_begin_[k],
                   old.doc_tokens_.data() + old.doc_begin_[k + 1]},
                  old.TagTokens(k));
      } else {
        Add(entries[i]);
      }
    }
    return;
  }
  // Extension path: only entries past the covered count are tokenized.
  for (size_t i = Size(); i < entries.size(); ++i) Add(entries[i]);
}

std::vector<uint32_t> LexicalIndex::DocsOf(const std::vector<Entry>& entries, std::string_view id) {
  // The id map is extended for entries it has not seen yet, bounded by both the entries passed and
  // the documents indexed. Several documents can share an id, so a multimap is used.
  for (; docs_by_id_size_ < std::min(entries.size(), Size()); ++docs_by_id_size_) {
    docs_by_id_.emplace(entries[docs_by_id_size_].id, static_cast<uint32_t>(docs_by_id_size_));
  }
  std::vector<uint32_t> out;
  auto [from, to] = docs_by_id_.equal_range(id);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

}  // namespace orvello::longmemory::internal
