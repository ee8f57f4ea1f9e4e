#include "net/headers.h"

#include <algorithm>

namespace orvello::net {

bool HeaderNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Headers::Headers(std::initializer_list<HeaderField> fields) {
  for (const auto& f : fields) Add(f.name, f.value);
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return HeaderNameEqual(f.name, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (HeaderNameEqual(f.name, name)) return f.value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (HeaderNameEqual(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& f) { return HeaderNameEqual(f.name, name); });
}

}  // namespace orvello::net
