// The records every subsystem exchanges: conversation messages and their parts, tool calls
// and tool specifications, token usage, streamed answers and references to offloaded content.
// Records are plain values; raw JSON fields hold the JSON text of a value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orvello::types {

// One file sent with a message. Its JSON keys are the field names ("Name", "MIMEType", ...).
struct Attachment {
  std::string name;
  std::string mime_type;
  int64_t size = 0;
  std::string content;   // in the form named by encoding
  std::string encoding;  // "base64" or "utf-8"

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// One tool call requested by the model: {"id", "name", "args"}.
struct ToolCall {
  std::string id;
  std::string name;
  std::string args;  // raw JSON: the arguments object as the model sent it

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// What the model is told about one tool: {"name", "description", "parameters"}.
struct ToolSpec {
  std::string name;
  std::string description;
  std::string parameters;  // raw JSON: the JSON Schema of the arguments object

  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

// One fragment of a tool call while an answer streams; fragments with the same index belong
// to one call and their args pieces concatenate in arrival order.
struct ToolCallDelta {
  int index = 0;
  std::string id;
  std::string name;
  std::string args;

  friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
};

// Token counts of one model step; every key is left out when zero.
struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cached_prompt_tokens = 0;
  int64_t reasoning_tokens = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// A reference to content moved to the offload store.
struct MemoryRef {
  std::string id;  // the file's path relative to the store root, "/" separated
  std::string path;
  std::string source;      // "user_input", "assistant_message", "tool_<name>"
  std::string projection;  // "head_tail"
  std::string sha256;
  int64_t bytes = 0;
  int64_t original_lines = 0;

  friend bool operator==(const MemoryRef&, const MemoryRef&) = default;
};

// The outcome of one tool call as the agent records it; JSON keys are the field names.
struct ToolResult {
  std::string tool_call_id;
  std::string turn_id;
  std::string tool_name;
  std::string content;  // the tool's result envelope
  bool is_error = false;
  std::string permission_class;
  std::vector<std::string> affected_paths;
  bool truncated = false;
  std::optional<int64_t> duration_ms;
  std::optional<int> exit_code;
  std::vector<MemoryRef> memory_refs;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// One conversation message. Whoever puts a Message on a queue gives it up; the receiver owns
// it and may complete it.
struct Message {
  std::string id;
  std::string turn_id;
  std::string client_message_id;
  std::string session_id;
  std::string channel;  // "desktop", "wechat", ...
  std::string chat_id;
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::string reasoning_content;  // not stored on the tape
  std::vector<Attachment> attachments;
  std::vector<ToolCall> tool_calls;
  std::optional<ToolResult> tool_result;
  std::optional<Usage> usage;
  // The text of this final assistant message was streamed already; the channel only
  // completes the streamed answer.
  bool stream_finalized = false;
  Time created_at;
  std::map<std::string, std::string> metadata;
  std::vector<MemoryRef> memory_refs;

  friend bool operator==(const Message&, const Message&) = default;
};

using MessagePtr = std::shared_ptr<Message>;
// The queues between channels, the kernel and agents carry messages by reference.
using MessageQueue = Chan<MessagePtr>;

// One piece of a streamed model answer.
struct Chunk {
  std::string delta;
  std::string reasoning_delta;
  std::optional<ToolCallDelta> tool_call_delta;
  std::string finish_reason;  // the provider's, verbatim, when the answer ends
  std::optional<Usage> usage;

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// A model answer as a sequence of chunks. Whoever consumes a stream closes it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Releases the stream and whatever it holds.
  virtual Status Close() = 0;
  // The next chunk; at the end of the answer the error kEndOfStream, which is not a failure.
  virtual Result<Chunk> Recv() = 0;
};

// JSON forms. Untagged records (Attachment, ToolCallDelta, ToolResult, Message apart from
// "reasoning_content") use their field names as keys, and write an empty list or map and an
// absent record as null.
void WriteJson(json::Writer& w, const Attachment& v);
void ReadJson(json::ObjectReader& r, Attachment& out);
void WriteJson(json::Writer& w, const ToolCall& v);
void ReadJson(json::ObjectReader& r, ToolCall& out);
void WriteJson(json::Writer& w, const ToolSpec& v);
void ReadJson(json::ObjectReader& r, ToolSpec& out);
void WriteJson(json::Writer& w, const ToolCallDelta& v);
void ReadJson(json::ObjectReader& r, ToolCallDelta& out);
void WriteJson(json::Writer& w, const Usage& v);
void ReadJson(json::ObjectReader& r, Usage& out);
void WriteJson(json::Writer& w, const MemoryRef& v);
void ReadJson(json::ObjectReader& r, MemoryRef& out);
void WriteJson(json::Writer& w, const ToolResult& v);
void ReadJson(json::ObjectReader& r, ToolResult& out);
void WriteJson(json::Writer& w, const Message& v);
void ReadJson(json::ObjectReader& r, Message& out);
void WriteJson(json::Writer& w, const Chunk& v);
void ReadJson(json::ObjectReader& r, Chunk& out);

}  // namespace orvello::types
