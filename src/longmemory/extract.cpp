// Service::ExtractAndWrite: rule-based memories from the user's words after a turn.

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "longmemory/service.h"

namespace orvello::longmemory {
namespace {

// "not X but Y": group 1 the corrected statement, group 2 the new one.
const RE2& CorrectionPattern() {
  // Built once on first use and never freed, so the reference stays valid for the whole process. A
  // pattern that fails to compile aborts there. (?i) lets "not" and "it's" match in any letter
  // case, and each captured part stops at an ASCII or full-width comma, period or semicolon.
  static const RE2* pattern = [] {
    auto* re = new RE2(
        R"((?i)(?:不是|not)\s*([^，。,.;；]+)\s*(?:，|,|\s)*(?:是|而是|it's|it is)\s*([^，。,.;；]+))");
    if (!re->ok()) {
      std::fprintf(stderr, "orvello: correction pattern: %s\n", re->error().c_str());
      std::abort();
    }
    return re;
  }();
  return *pattern;
}

// A plain, case-sensitive byte search, so English markers are checked against the lower-cased
// copy.
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Same rule as HasTag, applied to a bare tag list.
bool HasStringTag(const std::vector<std::string>& tags, std::string_view wanted) {
  const std::string want = text::ToLower(text::TrimSpace(wanted));
  return std::any_of(tags.begin(), tags.end(), [&want](const std::string& t) {
    return text::ToLower(text::TrimSpace(t)) == want;
  });
}

std::vector<WriteRequest> ExtractCandidates(Time now, const ExtractRequest& request) {
  const std::string_view text = text::TrimSpace(request.user_content);
  if (text.empty()) return {};
  const std::string lower = text::ToLower(text);
  std::vector<WriteRequest> out;
  auto add = [&](std::string_view kind, int importance, double confidence,
                 std::vector<std::string> tags, std::string body) {
    out.push_back({.kind = std::string(kind),
                   .text = std::move(body),
                   .importance = importance,
                   .confidence = confidence,
                   .tags = std::move(tags),
                   .event_at = ZonedTime{now, 0},
                   .source = "user",
                   .source_session_id = request.session_id,
                   .source_turn_id = request.turn_id});
  };
  std::string old_part;
  std::string new_part;
  // A correction needs both parts non-empty after trimming. It gets the highest importance of the
  // four kinds.
  if (RE2::PartialMatch(text, CorrectionPattern(), &old_part, &new_part)) {
    const std::string_view old_text = text::TrimSpace(old_part);
    const std::string_view new_text = text::TrimSpace(new_part);
    if (!old_text.empty() && !new_text.empty()) {
      add(kKindDaily, 9, 0.9, {"correction"},
          "用户纠正了一个先前事实：不是 " + std::string(old_text) + "，而是 " +
              std::string(new_text) + "。");
    }
  }
  if (Contains(text, "我不喜欢") || Contains(text, "我喜欢") || Contains(lower, "i don't like") ||
      Contains(lower, "i prefer")) {
    add(kKindSoul, 8, 0.85, {"preference"}, "用户表达了回答/协作偏好：" + std::string(text));
  }
  if (Contains(text, "还没") || Contains(text, "没解决") || Contains(text, "待跟进") ||
      Contains(lower, "not solved")) {
    add(kKindDaily, 7, 0.8, {"open-loop"}, "用户提到一个未完成事项：" + std::string(text));
  }
  if (Contains(text, "技术栈") || Contains(lower, "stack")) {
    add(kKindUser, 6, 0.8, {"work", "stack"}, "用户提到工作技术栈相关信息：" + std::string(text));
  }
  return out;
}

ExtractOutcome Service::ExtractAndWrite(const ContextPtr& ctx, const ExtractRequest& request) {
  if (store_ == nullptr || !cfg_.enabled || !cfg_.auto_write) return {};
  // A zero request time means the current clock.
  const Time now = request.now.IsZero() ? Now() : request.now;
  std::vector<WriteRequest> candidates = ExtractCandidates(now, request);
  if (candidates.empty()) return {};
  // A limit of 0 or less means 2. Candidates are cut before they are split by kind, so with the
  // default, a message raising all four keeps only the correction and the preference.
  const size_t keep =
      static_cast<size_t>(cfg_.auto_write_max_per_turn > 0 ? cfg_.auto_write_max_per_turn : 2);
  if (candidates.size() > keep) candidates.resize(keep);

  std::vector<WriteRequest> profile;
  std::vector<WriteRequest> daily;
  // DAILY candidates go to the daily writer; USER and SOUL ones are written by this service.
  for (WriteRequest& c : candidates) {
    (c.kind == kKindDaily ? daily : profile).push_back(std::move(c));
  }
  ExtractOutcome out;
  // Profile results come first, then daily ones.
  out.results = WriteLocalCandidates(ctx, std::move(profile), now, request);
  if (!daily.empty()) {
    DailyWriteRequest write;
    // Copies the request's base part, so the daily writer sees the same request fields.
    static_cast<ExtractRequest&>(write) = request;
    write.candidates = std::move(daily);
    Result<std::vector<WriteResult>> written = daily_->WriteDaily(ctx, write);
    if (!written) {
      // Profile entries written above stay written and are returned along with the error.
      out.error = written.error();
      return out;
    }
    std::move(written->begin(), written->end(), std::back_inserter(out.results));
  }
  return out;
}

std::vector<WriteResult> Service::WriteLocalCandidates(const ContextPtr& ctx,
                                                       std::vector<WriteRequest> candidates,
                                                       Time now, const ExtractRequest& request) {
  std::vector<WriteResult> out;
  for (WriteRequest& c : candidates) {
    if (HasStringTag(c.tags, "correction")) {
      // Targets are looked up just before writing, so the new entry's replaces list is stored with
      // it.
      c.replaces = CorrectionTargets(ctx, request.user_content, now);
    }
    Result<WriteResult> written = Write(ctx, c);
    if (!written) continue;  // refused (an unsafe text, a file error): dropped
    for (const std::string& id : written->entry.replaces) {
      // The store has marked DAILY targets already; this reaches profile targets too and
      // keeps the indexes in step. A target that cannot be marked stays as it is.
      (void)Update(ctx, {.id = id,
                         .status = std::string(kStatusInvalid),
                         .reason = "superseded by correction",
                         .replaced_by = written->entry.id});
    }
    out.push_back(std::move(*written));
  }
  return out;
}

std::vector<std::string> Service::CorrectionTargets(const ContextPtr& ctx, std::string_view message,
                                                    Time now) {
  std::string old_part;
  std::string new_part;
  // The pattern is matched again on the raw message. Without a correction, or with an empty old
  // part, there are no targets.
  if (!RE2::PartialMatch(message, CorrectionPattern(), &old_part, &new_part)) return {};
  const std::string old_text(text::TrimSpace(old_part));
  if (old_text.empty()) return {};
  // Searches every kind for at most six hits. A failed search gives no targets rather than an
  // error.
  SearchOutcome found =
      Search(ctx, {.query = old_text, .kind = std::string(kKindAll), .top_k = 6, .now = now});
  if (found.error) return {};
  std::vector<std::string> ids;
  // Only hits whose text contains the old part verbatim, letter case included, are kept. For "not
  // Python, it's Go", an entry mentioning Python qualifies; one mentioning python does not.
  for (const SearchResult& r : found.results) {
    if (Contains(r.entry.text, old_text)) ids.push_back(r.entry.id);
  }
  return ids;
}

}  // namespace orvello::longmemory
