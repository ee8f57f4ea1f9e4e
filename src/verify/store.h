// The file store of verification cases and their captured output:
//
//   <dir>/cases/<case id>.json          one CaseRecord, indented by two spaces, ending in a line
//                                       feed, replaced as a whole (0600)
//   <dir>/artifacts/<artifact id>.txt   one captured output stream after secret redaction,
//                                       written once as a new file (0600)
//
// Folders are made on the first write, owner-only (0700). Nothing is ever deleted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "verify/verify.h"

namespace orvello::verify {

// Errors of every operation that takes an id, checked before the disk is touched.
//   "id is required", "invalid id \"a/b\"" (an id holding "/", "\" or "..")
orvello::Status ValidateID(std::string_view id);

// The two secret patterns replaced in artifacts: an "sk-" key of 20 or more key characters
// becomes "sk-REDACTED"; the value of an "api_key" assignment ("=" or a quote, not ":") of 16
// or more key characters becomes "REDACTED".
std::string RedactSecrets(std::string_view text);

inline constexpr int64_t kDefaultArtifactExcerpt = 4096;
inline constexpr std::string_view kArtifactTruncatedMarker = "\n[artifact truncated]";

// Thread-safe. Case writes (and CreateCase's existence check) are serialised by one lock per
// store; reads take none. Stores of several agents over one folder never see partial case
// files, because a case file is always replaced by a rename.
class JSONStore final : public Store, public ArtifactWriter {
 public:
  // Nothing is created on disk yet.
  explicit JSONStore(std::string dir) : dir_(std::move(dir)) {}

  // "case id is required", "verify case <id> already exists", the context's error, and the
  // write's error; a failed write leaves the previous file in place.
  orvello::Status CreateCase(const ContextPtr& ctx, const CaseRecord& c) override;
  // "read verify case: <cause>", "decode verify case: <cause>".
  Result<CaseRecord> GetCase(const ContextPtr& ctx, std::string_view id) override;
  // A missing folder is an empty list; "list verify cases: <cause>" when the folder cannot be
  // listed; a case file that cannot be read or decoded fails the listing with that error.
  Result<std::vector<CaseRecord>> ListCasesByTask(const ContextPtr& ctx,
                                                  std::string_view task_id) override;
  // The first max_bytes bytes (4096 when max_bytes <= 0), followed by "\n[artifact truncated]"
  // when the artifact is longer; the read error as it is.
  Result<std::string> ReadArtifact(const ContextPtr& ctx, std::string_view id,
                                   int64_t max_bytes) override;
  orvello::Status UpdateCase(const ContextPtr& ctx, const CaseRecord& c) override;
  // Redacts and writes artifacts/<id>.txt; fails when that file exists already.
  Result<std::string> WriteArtifact(const ContextPtr& ctx, std::string_view id,
                                    std::string_view bytes) override;

  const std::string& Dir() const { return dir_; }

 private:
  std::string CasePath(std::string_view id) const;
  orvello::Status WriteCaseLocked(const ContextPtr& ctx, const CaseRecord& c);

  const std::string dir_;
  std::mutex mu_;  // serialises case writes
};

std::shared_ptr<JSONStore> NewJSONStore(std::string dir);

}  // namespace orvello::verify
