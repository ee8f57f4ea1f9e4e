// The session tape: the append-only transcript of one conversation. Each entry is one kind
// of payload record written as JSON and stamped with the time it was made; the store that
// keeps a session's entries is reached through TapeStore.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "storage/storage.h"
#include "types/json_fields.h"
#include "types/types.h"

namespace orvello::tape {

using EntryKind = std::string;
inline constexpr std::string_view kKindMessage = "message";
inline constexpr std::string_view kKindToolResult = "tool_result";
inline constexpr std::string_view kKindCompact = "compact";
inline constexpr std::string_view kKindAnchor = "anchor";
inline constexpr std::string_view kKindEvent = "event";

// One line of a tape: {"kind", "payload", "created_at"}.
struct Entry {
  EntryKind kind;
  std::string payload;  // raw JSON of the payload record of that kind
  Time created_at;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Payload records. Keys are written in declaration order; those marked (e) are left out
// when empty.

// Kind "message". The message's reasoning text and tool result are not kept.
struct MessagePayload {
  std::string id;
  std::string turn_id;
  std::string client_message_id;  // (e)
  std::string session_id;
  std::string channel;
  std::string chat_id;
  std::string role;
  std::string content;
  std::vector<types::Attachment> attachments;   // (e)
  std::vector<types::ToolCall> tool_calls;      // (e); args that are not JSON go as a string
  std::map<std::string, std::string> metadata;  // (e)
  std::optional<types::Usage> usage;            // (e)
  bool stream_finalized = false;                // (e)
  Time created_at;
  std::vector<types::MemoryRef> memory_refs;  // (e)

  friend bool operator==(const MessagePayload&, const MessagePayload&) = default;
};

// Kind "tool_result".
struct ToolResultPayload {
  std::string tool_call_id;
  std::string turn_id;    // (e)
  std::string tool_name;  // (e)
  std::string content;
  bool is_error = false;
  std::string permission_class;             // (e)
  std::vector<std::string> affected_paths;  // (e)
  bool truncated = false;                   // (e)
  std::optional<int64_t> duration_ms;       // (e); a present 0 is written
  std::optional<int> exit_code;             // (e); a present 0 is written
  Time created_at;
  std::vector<types::MemoryRef> memory_refs;  // (e)

  friend bool operator==(const ToolResultPayload&, const ToolResultPayload&) = default;
};

// Kind "compact": a summary standing for the older part of the conversation.
struct CompactPayload {
  std::string summary;
  int64_t compacted_to = 0;
  int64_t tokens_before = 0;
  int64_t tokens_after = 0;     // (e)
  std::string trigger;          // (e)
  std::string focus;            // (e)
  std::string model;            // (e)
  int64_t context_window = 0;   // (e)
  int64_t summary_version = 0;  // (e)

  friend bool operator==(const CompactPayload&, const CompactPayload&) = default;
};

// Kind "anchor": a named marker with state; an absent state is written as null.
struct AnchorPayload {
  std::string name;
  std::optional<types::JsonMap> state;

  friend bool operator==(const AnchorPayload&, const AnchorPayload&) = default;
};

// Kind "event": an audit record of something that happened in a turn.
struct EventPayload {
  std::string name;
  types::JsonMap data;  // (e)

  friend bool operator==(const EventPayload&, const EventPayload&) = default;
};

void WriteJson(json::Writer& w, const Entry& v);
void ReadJson(json::ObjectReader& r, Entry& out);
void WriteJson(json::Writer& w, const MessagePayload& v);
void ReadJson(json::ObjectReader& r, MessagePayload& out);
void WriteJson(json::Writer& w, const ToolResultPayload& v);
void ReadJson(json::ObjectReader& r, ToolResultPayload& out);
void WriteJson(json::Writer& w, const CompactPayload& v);
void ReadJson(json::ObjectReader& r, CompactPayload& out);
void WriteJson(json::Writer& w, const AnchorPayload& v);
void ReadJson(json::ObjectReader& r, AnchorPayload& out);
void WriteJson(json::Writer& w, const EventPayload& v);
void ReadJson(json::ObjectReader& r, EventPayload& out);

// Entry constructors. Each stamps the entry with the current time in UTC and fails only when
// the payload cannot be written as JSON.

// nullptr stands for the empty message.
Result<Entry> NewMessageEntry(const types::Message* message);
inline Result<Entry> NewMessageEntry(const types::Message& message) {
  return NewMessageEntry(&message);
}
// The payload's created_at is the current time as well; nullptr stands for the empty result.
Result<Entry> NewToolResultEntry(const types::ToolResult* result);
inline Result<Entry> NewToolResultEntry(const types::ToolResult& result) {
  return NewToolResultEntry(&result);
}
// A summary_version of 0 is written as 1.
Result<Entry> NewCompactEntryWithPayload(CompactPayload payload);
Result<Entry> NewAnchorEntry(std::string name, std::optional<types::JsonMap> state);
Result<Entry> NewEventEntry(std::string name, types::JsonMap data);

// Where the tapes of every session are kept. Implementations are safe for concurrent use.
class TapeStore {
 public:
  virtual ~TapeStore() = default;

  // Appends one entry to the session's tape; nullptr is refused.
  virtual Status Append(const ContextPtr& ctx, const std::string& session_id,
                        const Entry* entry) = 0;
  Status Append(const ContextPtr& ctx, const std::string& session_id, const Entry& entry) {
    return Append(ctx, session_id, &entry);
  }

  // The session's entries in the order they were appended; a session without a tape has none.
  virtual Result<std::vector<Entry>> Load(const ContextPtr& ctx, const std::string& session_id) = 0;
};

// Offered by stores that can report the lines they had to skip (find it with
// dynamic_pointer_cast on a TapeStore).
class RecoveryLoader {
 public:
  virtual ~RecoveryLoader() = default;
  // The entries read and one warning per skipped line. On failure the entries and warnings
  // read until then come with the error.
  virtual std::pair<storage::RecoveryResult<Entry>, Status> LoadWithRecovery(
      const ContextPtr& ctx, const std::string& session_id) = 0;
};

}  // namespace orvello::tape
