// The records of the git changes view. Like every view record of the bound API, they are
// written with snake_case keys in the order listed here.
//
// Status values: "??" (untracked), "R" (moved to a new name), "D" (deleted), "M" (modified),
// "A" (added), or otherwise git's two status letters with spaces removed; "" when git reports
// no change for the file.
#pragma once

#include <string>

#include "base/json.h"

namespace orvello::desktop::views {

// One changed file: its path relative to the workspace with "/" as separator, and its status.
struct GitChange {
  std::string path;
  std::string status;

  friend bool operator==(const GitChange&, const GitChange&) = default;
};

void WriteJson(json::Writer& w, const GitChange& v);

// One file's two sides: the requested path with "/" as separator, its status, its content in
// the last commit ("" when it has none there) and on disk ("" when missing or deleted).
struct GitFileDiff {
  std::string path;
  std::string status;
  std::string old_content;
  std::string new_content;

  friend bool operator==(const GitFileDiff&, const GitFileDiff&) = default;
};

void WriteJson(json::Writer& w, const GitFileDiff& v);

}  // namespace orvello::desktop::views
