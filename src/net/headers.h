// HTTP header fields in the order they were set or received; names compare without regard
// to ASCII case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvello::net {

struct HeaderField {
  std::string name;
  std::string value;
};

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<HeaderField> fields);

  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool Empty() const { return fields_.empty(); }

  const std::vector<HeaderField>& Fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

bool HeaderNameEqual(std::string_view a, std::string_view b);

}  // namespace orvello::net
