// One-pass readers of message and tool-result payloads (see payload_reader.h).
#include "agent/payload_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace orvello::agent {
namespace {

// A cursor over borrowed JSON text that skips whitespace, consumes one token or value per call and
// advances i_; a false return leaves i_ wherever the failure stopped it, so callers drop the whole
// read.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Skips only the four JSON whitespace bytes; any other byte stops it.
  void Space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // Consumes c only when it is the next non-space byte; on a mismatch i_ stays just past the
  // whitespace.
  bool Take(char c) {
    Space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool Peek(char c) {
    Space();
    return i_ < s_.size() && s_[i_] == c;
  }
  // True only when nothing but whitespace remains, which is how the payload readers reject
  // trailing text such as {}x.
  bool AtEnd() {
    Space();
    return i_ == s_.size();
  }

  // Members of an object: fn(key) reads the value. Repeated keys give up.
  template <class Fn>
  bool Object(Fn&& fn) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    std::array<std::string_view, 24> seen;  // the payloads have fewer keys
    size_t count = 0;
    for (;;) {
      std::string_view key;
      // Up to 24 distinct keys are tracked, so a 25th key fails the read, as does a key with no
      // colon after it.
      if (!Key(key) || !Take(':') || count == seen.size()) return false;
      // Duplicates are compared as raw bytes, which is exact because Key refuses escaped keys.
      if (std::find(seen.begin(), seen.begin() + count, key) != seen.begin() + count) return false;
      seen[count++] = key;
      // fn must consume the whole value for key, and it returns false for keys it does not know.
      if (!fn(key)) return false;
      if (Take(',')) continue;
      // After a member only ',' or '}' may follow; a trailing comma as in {"a":1,} fails once Key
      // meets '}'.
      return Take('}');
    }
  }
  // Calls fn once per element; "[]" never calls it, and "[1,]" fails when fn rejects ']'.
  template <class Fn>
  bool Array(Fn&& fn) {
    if (!Take('[')) return false;
    if (Take(']')) return true;
    for (;;) {
      if (!fn()) return false;
      if (Take(',')) continue;
      return Take(']');
    }
  }

  // A key of plain characters (no escapes), as the writer puts them.
  bool Key(std::string_view& key) {
    // Returns a view into s_ that ends at the first quote after the opening one.
    if (!Take('"')) return false;
    size_t end = s_.find('"', i_);
    if (end == std::string_view::npos) return false;
    key = s_.substr(i_, end - i_);
    if (key.find('\\') != std::string_view::npos) return false;
    i_ = end + 1;
    return true;
  }

  // Replaces out with the decoded string; a raw byte below 0x20, an unknown escape, a lone
  // surrogate or invalid UTF-8 fails.
  bool String(std::string& out) {
    if (!Take('"')) return false;
    out.clear();
    bool high_bytes = false;
    // Most strings hold no escape: one copy of the whole run.
    size_t plain = i_;
    while (plain < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[plain]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high_bytes |= c >= 0x80;
      ++plain;
    }
    if (plain < s_.size() && s_[plain] == '"') {
      out.assign(s_.data() + i_, plain - i_);
      i_ = plain + 1;
      return !high_bytes || text::ValidUTF8(out);
    }
    // The scan stopped at a backslash, a control byte or the end; the loop below rescans from i_,
    // which has not moved, reserving the run plus 16 bytes.
    out.reserve(plain - i_ + 16);
    for (;;) {
      size_t start = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high_bytes |= c >= 0x80;
        ++i_;
      }
      out.append(s_.data() + start, i_ - start);
      // End of text or a raw control byte inside a string is invalid JSON.
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_++] == '"') break;
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = 0;
          if (!Hex4(r)) return false;
          if (r >= 0xDC00 && r <= 0xDFFF) return false;  // a lone low surrogate
          if (r >= 0xD800 && r <= 0xDBFF) {
            char32_t low = 0;
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          }
          text::AppendRune(out, r);
          break;
        }
        default:
          return false;
      }
    }
    // Malformed UTF-8 is the general decoder's to replace.
    return !high_bytes || text::ValidUTF8(out);
  }

  // Reads a plain integer: an optional minus, then digits with no leading zero, so "01" fails
  // while "0" passes.
  template <class T>
  bool Int(T& out) {
    Space();
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == digits || (i_ - digits > 1 && s_[digits] == '0')) return false;
    // A fraction or exponent, as in 1.5 or 1e3, is left to the general decoder even when its value
    // is whole.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, out);
    // from_chars reports a value outside T's range as an error, so an overflow also gives up.
    return ec == std::errc() && end == s_.data() + i_;
  }

  // Matches the literal words only; a stray byte after them, as in "truex", is caught by the
  // caller's next Take.
  bool Bool(bool& out) {
    Space();
    if (s_.substr(i_, 4) == "true") {
      i_ += 4;
      out = true;
      return true;
    }
    if (s_.substr(i_, 5) == "false") {
      i_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  bool TimeValue(Time& out) {
    std::string text;
    if (!String(text)) return false;
    Result<Time> t = ParseRFC3339(text);
    if (!t) return false;
    out = *t;
    return true;
  }

  bool Strings(std::vector<std::string>& out) {
    out.clear();
    return Array([&] { return String(out.emplace_back()); });
  }

  // Any one JSON value, as it stands in the text.
  bool Raw(std::string& out) {
    Space();
    size_t start = i_;
    int depth = 0;
    bool in_string = false;
    for (; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (in_string) {
        if (c == '\\') {
          ++i_;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) {
            ++i_;
            break;
          }
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the enclosing container and is left unread, as
        // in 42}.
        if (depth == 0) break;
        if (--depth == 0) {
          ++i_;
          break;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        break;
      }
    }
    std::string_view value = s_.substr(start, i_ - start);
    // Empty slices and null are refused, so "args": null falls back to the general decoder.
    if (value.empty() || value == "null" || !json::Valid(value)) return false;
    out.assign(value);
    return true;
  }

 private:
  // Reads exactly four hex digits of either case; too few bytes or a non-hex byte fails.
  bool Hex4(char32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= char32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= char32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= char32_t(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Each element must be an object whose keys are all known; the ref is appended before its members
// are read.
bool MemoryRefs(Reader& r, std::vector<types::MemoryRef>& out) {
  out.clear();
  return r.Array([&] {
    types::MemoryRef& ref = out.emplace_back();
    return r.Object([&](std::string_view key) {
      if (key == "id") return r.String(ref.id);
      if (key == "path") return r.String(ref.path);
      if (key == "source") return r.String(ref.source);
      if (key == "projection") return r.String(ref.projection);
      if (key == "sha256") return r.String(ref.sha256);
      if (key == "bytes") return r.Int(ref.bytes);
      if (key == "original_lines") return r.Int(ref.original_lines);
      return false;
    });
  });
}

}  // namespace

// Keys absent from the text leave out's fields as they were, and on false out may be partly
// filled.
bool readMessagePayload(std::string_view text, tape::MessagePayload& out) {
  Reader r(text);
  bool ok = r.Object([&](std::string_view key) {
    if (key == "id") return r.String(out.id);
    if (key == "turn_id") return r.String(out.turn_id);
    if (key == "client_message_id") return r.String(out.client_message_id);
    if (key == "session_id") return r.String(out.session_id);
    if (key == "channel") return r.String(out.channel);
    if (key == "chat_id") return r.String(out.chat_id);
    if (key == "role") return r.String(out.role);
    if (key == "content") return r.String(out.content);
    if (key == "stream_finalized") return r.Bool(out.stream_finalized);
    if (key == "created_at") return r.TimeValue(out.created_at);
    if (key == "memory_refs") return MemoryRefs(r, out.memory_refs);
    if (key == "tool_calls") {
      out.tool_calls.clear();
      return r.Array([&] {
        types::ToolCall& call = out.tool_calls.emplace_back();
        return r.Object([&](std::string_view k) {
          if (k == "id") return r.String(call.id);
          if (k == "name") return r.String(call.name);
          if (k == "args") return r.Raw(call.args);
          return false;
        });
      });
    }
    if (key == "usage") {
      // emplace replaces any usage out held with a fresh Usage before its members are read.
      types::Usage& u = out.usage.emplace();
      return r.Object([&](std::string_view k) {
        if (k == "prompt_tokens") return r.Int(u.prompt_tokens);
        if (k == "completion_tokens") return r.Int(u.completion_tokens);
        if (k == "total_tokens") return r.Int(u.total_tokens);
        if (k == "cached_prompt_tokens") return r.Int(u.cached_prompt_tokens);
        if (k == "reasoning_tokens") return r.Int(u.reasoning_tokens);
        return false;
      });
    }
    // Each value must be a JSON string, so a number or null gives up; entries are added without
    // clearing out.metadata.
    if (key == "metadata") {
      return r.Object([&](std::string_view k) {
        std::string value;
        if (!r.String(value)) return false;
        out.metadata[std::string(k)] = std::move(value);
        return true;
      });
    }
    if (key == "attachments") {
      out.attachments.clear();
      return r.Array([&] {
        types::Attachment& a = out.attachments.emplace_back();
        return r.Object([&](std::string_view k) {
          // These keys match case-sensitively in this capitalized form, so "name" fails.
          if (k == "Name") return r.String(a.name);
          if (k == "MIMEType") return r.String(a.mime_type);
          if (k == "Size") return r.Int(a.size);
          if (k == "Content") return r.String(a.content);
          if (k == "Encoding") return r.String(a.encoding);
          return false;
        });
      });
    }
    return false;
  });
  return ok && r.AtEnd();
}

bool readToolResultPayload(std::string_view text, tape::ToolResultPayload& out) {
  Reader r(text);
  bool ok = r.Object([&](std::string_view key) {
    if (key == "tool_call_id") return r.String(out.tool_call_id);
    if (key == "turn_id") return r.String(out.turn_id);
    if (key == "tool_name") return r.String(out.tool_name);
    if (key == "content") return r.String(out.content);
    if (key == "is_error") return r.Bool(out.is_error);
    if (key == "permission_class") return r.String(out.permission_class);
    if (key == "affected_paths") return r.Strings(out.affected_paths);
    if (key == "truncated") return r.Bool(out.truncated);
    // A present key sets the optional before the number is read; an absent key leaves it
    // untouched.
    if (key == "duration_ms") return r.Int(out.duration_ms.emplace());
    if (key == "exit_code") return r.Int(out.exit_code.emplace());
    if (key == "created_at") return r.TimeValue(out.created_at);
    if (key == "memory_refs") return MemoryRefs(r, out.memory_refs);
    return false;
  });
  return ok && r.AtEnd();
}

}  // namespace orvello::agent
