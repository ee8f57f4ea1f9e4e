/*
 * Formats and routes log records. Log builds a Record and copies it to every registered
 * CaptureForTest whatever its level. When the level is enabled, Log renders the record as one
 * key=value line through Record::Line and writes it through a spdlog logger created on first use.
 * One function-static State holds the mutex, the logger, the capture list and the minimum level;
 * only the level is read without the mutex. NeedsQuoting quotes a value that is empty or holds
 * spaces, "=", quotes, control bytes, invalid UTF-8, Unicode spaces or invisible characters, and
 * AppendQuoted escapes them.
 */
#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

namespace orvello::log {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;  // guarded by mu
  std::vector<CaptureForTest*> captures;   // guarded by mu
  // Kept as the enum's int so Enabled can compare without the lock; kInfo is 0, and levels below
  // it are dropped.
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
};

// The "%v" pattern writes only the line Record::Line already built. Level trace and flush_on trace
// let every message through and flush it at once, since filtering happens in Enabled.
std::shared_ptr<spdlog::logger> MakeLogger(spdlog::sink_ptr sink) {
  // Unregistered on purpose: other libraries' use of spdlog's registry cannot touch it.
  auto logger = std::make_shared<spdlog::logger>("orvello", std::move(sink));
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

State& GetState() {
  static State state;
  return state;
}

// Creates the stderr logger on first use, under mu. Returning the shared_ptr lets the caller write
// after the lock is released, while SetOutputFile may swap the logger.
std::shared_ptr<spdlog::logger> CurrentLogger(State& state) {
  std::lock_guard lock(state.mu);
  if (!state.logger) state.logger = MakeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return state.logger;
}

// Decodes one UTF-8 sequence at s[i]; answers the code point and its length, or -1 and 1
// for an invalid byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t& size) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  // size stays 1 on every failure, so callers step over just the one bad byte. For example, C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9 with size 2.
  size = 1;
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    size = 2;
    return (b0 & 0x1F) << 6 | (at(1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const char32_t r = (b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
    // Rejects overlong three-byte forms and surrogate code points; the four-byte branch below
    // likewise rejects overlong forms and values past 0x10FFFF.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return static_cast<char32_t>(-1);
    size = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t r =
        (b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return static_cast<char32_t>(-1);
    size = 4;
    return r;
  }
  return static_cast<char32_t>(-1);
}

bool IsUnicodeSpace(char32_t r) {
  // ASCII spaces and controls are tested byte by byte in the callers, so only code points from
  // 0x80 up appear here.
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Format and other invisible characters that would make a line misleading.
bool IsInvisible(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF;
}

// The empty string is quoted so that k="" stays visible. A backslash alone does not force quoting,
// so back\slash is written as is.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      i++;
      continue;
    }
    size_t size = 1;
    const char32_t r = DecodeRune(s, i, size);
    if (r == static_cast<char32_t>(-1) || IsUnicodeSpace(r) || IsInvisible(r)) return true;
    i += size;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            // 0x1B gives \x1b: the high nibble 1, then the low nibble b.
            out.append("\\x").push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      i++;
      continue;
    }
    size_t size = 1;
    const char32_t r = DecodeRune(s, i, size);
    if (r == static_cast<char32_t>(-1)) {
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else if (IsUnicodeSpace(r) || IsInvisible(r)) {
      out.append("\\u");
      // Four hex digits are enough, since every code point IsUnicodeSpace or IsInvisible matches
      // is below 0x10000.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out.push_back('"');
}

void AppendValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

std::string FormatMillis(Time t) {
  const CivilTime c = t.Civil();
  // Nanoseconds are cut to milliseconds, so 123456789 ns prints as .123.
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                c.nanosecond / 1000000);
  return buf;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

// NaN and the infinities get fixed names. Otherwise the shortest round-trip scientific form is
// made first, and its exponent picks the layout. Below 1e-4 or from 1e6 on, the scientific text is
// kept: 1e6 gives "1e+06" and 0.00001 gives "1e-05". In between, the shortest fixed form is used:
// 123456.0 gives "123456".
FieldValue::FieldValue(double value) {
  if (std::isnan(value)) {
    text_ = "NaN";
    return;
  }
  if (std::isinf(value)) {
    text_ = value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  const std::string_view scientific(buf, sci.ptr - buf);
  const size_t e = scientific.find('e');
  int exponent = 0;
  // A leading "+" is skipped because from_chars for integers rejects it; "+06" is then read as 6.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    text_ = std::string(scientific);
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  text_.assign(buf, fixed.ptr - buf);
}

FieldValue::FieldValue(Time t) : text_(FormatMillis(t)) {}

FieldValue::FieldValue(const ::orvello::Error& error) : text_(error.Message()) {}

// Linear scan that returns the first match, so with duplicate keys the later ones are shadowed.
const std::string* Record::Get(std::string_view key) const {
  for (const Field& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

// Fields follow time, level and msg in the order given, and keys go through the same quoting as
// values.
std::string Record::Line() const {
  std::string out;
  out.reserve(64 + message.size());
  out.append("time=").append(FormatMillis(time));
  out.append(" level=").append(LevelName(level));
  out.append(" msg=");
  AppendValue(out, message);
  for (const Field& f : fields) {
    out.push_back(' ');
    AppendValue(out, f.key);
    out.push_back('=');
    AppendValue(out, f.value);
  }
  return out;
}

// The level is checked before locking, and the Record, with its Now() call and message copy, is
// built outside the lock. The lock is taken once to skip all work when no output and no capture
// would see the record, and once more to give each capture its own copy. Because of that second
// step, captures keep records the level filter drops.
void Log(Level level, std::string_view message, Fields fields) {
  try {
    State& state = GetState();
    const bool enabled = Enabled(level);
    {
      std::lock_guard lock(state.mu);
      if (!enabled && state.captures.empty()) return;
    }
    Record record{Now(), level, std::string(message), std::move(fields)};
    {
      std::lock_guard lock(state.mu);
      for (CaptureForTest* capture : state.captures) capture->records_.push_back(record);
    }
    if (!enabled) return;
    const std::string line = record.Line();
    spdlog::level::level_enum spd = spdlog::level::info;
    switch (level) {
      case Level::kDebug:
        spd = spdlog::level::debug;
        break;
      case Level::kInfo:
        spd = spdlog::level::info;
        break;
      case Level::kWarn:
        spd = spdlog::level::warn;
        break;
      case Level::kError:
        spd = spdlog::level::err;
        break;
    }
    // Writes through the shared_ptr that CurrentLogger returned, so this logger stays alive even
    // if SetOutputFile replaces it meanwhile.
    CurrentLogger(state)->log(spd, spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // Logging must never take the caller down; a lost record is the lesser harm.
  }
}

void Debug(std::string_view message, Fields fields) {
  Log(Level::kDebug, message, std::move(fields));
}
void Info(std::string_view message, Fields fields) {
  Log(Level::kInfo, message, std::move(fields));
}
void Warn(std::string_view message, Fields fields) {
  Log(Level::kWarn, message, std::move(fields));
}
void Error(std::string_view message, Fields fields) {
  Log(Level::kError, message, std::move(fields));
}

void SetLevel(Level level) { GetState().level.store(static_cast<int>(level)); }

Level GetLevel() { return static_cast<Level>(GetState().level.load()); }

bool Enabled(Level level) { return static_cast<int>(level) >= GetState().level.load(); }

Status SetOutputFile(const std::string& path) {
  try {
    // The new logger is built before locking, so a failed open leaves the current output in place.
    // With truncate false the file sink appends, and errors come back as a Status instead of being
    // thrown.
    auto logger = MakeLogger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false));
    State& state = GetState();
    std::lock_guard lock(state.mu);
    state.logger = std::move(logger);
    return Ok();
  } catch (const std::exception& e) {
    return Fail(std::string("open log file: ") + e.what());
  } catch (...) {
    return Fail("open log file " + path);
  }
}

void SetOutputStderr() {
  try {
    auto logger = MakeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    State& state = GetState();
    std::lock_guard lock(state.mu);
    // The old logger is released here; any failure above is swallowed and leaves the previous
    // output.
    state.logger = std::move(logger);
  } catch (...) {
  }
}

CaptureForTest::CaptureForTest() {
  State& state = GetState();
  std::lock_guard lock(state.mu);
  // Registration and the unregistration in the destructor both take mu, so Log never appends to a
  // capture that has been destroyed.
  state.captures.push_back(this);
}

CaptureForTest::~CaptureForTest() {
  State& state = GetState();
  std::lock_guard lock(state.mu);
  std::erase(state.captures, this);
}

std::vector<Record> CaptureForTest::Records() const {
  State& state = GetState();
  std::lock_guard lock(state.mu);
  // Returned as a copy under mu, because Log appends to records_ from other threads.
  return records_;
}

std::vector<Record> CaptureForTest::WithMessage(std::string_view message) const {
  State& state = GetState();
  std::lock_guard lock(state.mu);
  std::vector<Record> out;
  for (const Record& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

}  // namespace orvello::log
