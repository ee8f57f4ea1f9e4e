// Leveled logging of fixed messages with key/value fields, one line per record:
//   time=2024-05-01T10:00:00.000Z level=WARN msg="loaded tape with invalid lines" path=/x n=2
// Texts containing spaces, quotes, "=" or control characters are quoted. Records go to stderr
// unless SetOutputFile redirects them. Every function is thread-safe and never throws.
//
// Never pass configuration trees, keys or tokens as field values.
#pragma once

#include <chrono>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace orvello::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// A field value, turned into its text when the field is made.
class FieldValue {
 public:
  FieldValue(std::string_view text) : text_(text) {}    // NOLINT: values convert implicitly
  FieldValue(const std::string& text) : text_(text) {}  // NOLINT
  FieldValue(const char* text) : text_(text != nullptr ? text : "") {}  // NOLINT
  FieldValue(bool value) : text_(value ? "true" : "false") {}           // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FieldValue(T value)
      : text_(std::to_string(value)) {}  // NOLINT
  FieldValue(double value);              // NOLINT: shortest form, "1e+06" from a million on
  template <class Rep, class Period>
  FieldValue(std::chrono::duration<Rep, Period> d)  // NOLINT: "1.5s"
      : text_(FormatDuration(std::chrono::duration_cast<Duration>(d))) {}
  FieldValue(Time t);                         // NOLINT: RFC 3339 with milliseconds
  FieldValue(const ::orvello::Error& error);  // NOLINT: the error's text

  std::string& Text() { return text_; }

 private:
  std::string text_;
};

struct Field {
  Field(std::string_view k, FieldValue v) : key(k), value(std::move(v.Text())) {}
  std::string key;
  std::string value;

  friend bool operator==(const Field&, const Field&) = default;
};

using Fields = std::vector<Field>;

struct Record {
  Time time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;

  // The value of the first field named key, or nullptr.
  const std::string* Get(std::string_view key) const;
  // The line as written, without the line end.
  std::string Line() const;
};

void Log(Level level, std::string_view message, Fields fields = {});
void Debug(std::string_view message, Fields fields = {});
void Info(std::string_view message, Fields fields = {});
void Warn(std::string_view message, Fields fields = {});
void Error(std::string_view message, Fields fields = {});

// Records below the level are dropped; the default is kInfo.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Appends records to the file at path (created when missing) instead of stderr.
Status SetOutputFile(const std::string& path);
void SetOutputStderr();

// Collects every record logged while it lives, whatever the level, in addition to the
// normal output. Several may be active at once; each sees every record.
class CaptureForTest {
 public:
  CaptureForTest();
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  std::vector<Record> Records() const;
  // The records with exactly this message, in order.
  std::vector<Record> WithMessage(std::string_view message) const;

 private:
  friend void Log(Level, std::string_view, Fields);
  std::vector<Record> records_;  // guarded by the logger's lock
};

}  // namespace orvello::log
