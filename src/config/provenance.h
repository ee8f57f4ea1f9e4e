// Package-internal: the record behind LoadProvenance. Load compares the YAML form of the tree
// it returns with the YAML form of the tree that the defaults and the user's file alone give;
// every place where they differ is a value that came from the project file or the
// environment. Save puts the user's value back wherever the tree it writes still holds the
// loaded one, so such values never migrate into the user's file unless the user changed them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/yaml.h"

namespace orvello::config {

struct ProvenanceEntry {
  // Mapping keys from the document root; an element of a list of records with unique `id`s
  // is named by its id.
  std::vector<std::string> path;
  std::optional<YamlNode> loaded;  // what the loaded tree holds there; nullopt: nothing
  std::optional<YamlNode> user;    // what the user's file gives there; nullopt: nothing
  // The keys (or ids) next to it on the user's side, in order, to put a restored value back
  // where the writer would have put it.
  std::vector<std::string> user_order;
};

struct ProvenanceData {
  std::vector<ProvenanceEntry> entries;
};

// The differences between the loaded document and the user's one; nullptr when none.
std::shared_ptr<const ProvenanceData> DiffProvenance(const YamlNode& loaded, const YamlNode& user);

// Puts the user's value back at every entry where `doc` still holds the loaded value.
void RestoreUserValues(const ProvenanceData& data, YamlNode& doc);

// The dotted paths of the entries ("model.api_key", "providers.items.openai.api_key").
std::vector<std::string> ProvenanceKeys(const ProvenanceData& data);

// Structural equality of two documents (lines are ignored).
bool SameYaml(const YamlNode& a, const YamlNode& b);

}  // namespace orvello::config
