/*
 * Records where one YAML tree differs from another and later writes the second tree's values back
 * into a third. Diff walks both trees in step, descending through mappings and through lists whose
 * items carry unique scalar ids. It emits one ProvenanceEntry per differing node, or per child
 * present on only one side, with its key path, both values and the user-side sibling order.
 * RestoreUserValues replays those entries against a document about to be written. It uses Child,
 * Remove and Insert to address mapping keys and list items by the same names.
 */
#include "config/provenance.h"

#include <algorithm>
#include <set>
#include <utility>

namespace orvello::config {
namespace {

// Returns null when the item is not a mapping or its id is missing or not a scalar.
const YamlNode* IdOf(const YamlNode& item) {
  if (!item.IsMapping()) return nullptr;
  const YamlNode* id = item.Find("id");
  return (id != nullptr && id->IsScalar()) ? id : nullptr;
}

// A list of records told apart by their ids (the provider catalogue and its models), compared
// element by element so that one element's key is tracked on its own.
bool IdKeyed(const YamlNode& seq) {
  // Fails on the first item without a scalar id or with an id already seen. An empty list counts
  // as keyed.
  if (!seq.IsSequence()) return false;
  std::set<std::string> ids;
  for (const YamlNode& item : seq.items) {
    const YamlNode* id = IdOf(item);
    if (id == nullptr || !ids.insert(id->text).second) return false;
  }
  return true;
}

// A list must already satisfy IdKeyed, because each item's id is read here without a null check.
std::vector<std::string> ChildNames(const YamlNode& n) {
  std::vector<std::string> names;
  if (n.IsMapping()) {
    for (const auto& [k, v] : n.entries) names.push_back(k);
  } else if (n.IsSequence()) {
    for (const YamlNode& item : n.items) names.push_back(IdOf(item)->text);
  }
  return names;
}

const YamlNode* Child(const YamlNode& n, const std::string& name) {
  if (n.IsMapping()) return n.Find(name);
  if (n.IsSequence()) {
    for (const YamlNode& item : n.items) {
      if (const YamlNode* id = IdOf(item); id != nullptr && id->text == name) return &item;
    }
  }
  return nullptr;
}

YamlNode* Child(YamlNode& n, const std::string& name) {
  return const_cast<YamlNode*>(Child(static_cast<const YamlNode&>(n), name));
}

std::optional<YamlNode> Copy(const YamlNode* n) {
  if (n == nullptr) return std::nullopt;
  return *n;
}

void Diff(const YamlNode& loaded, const YamlNode& user, std::vector<std::string>& path,
          const std::vector<std::string>& user_order, std::vector<ProvenanceEntry>& out) {
  // Equal subtrees add no entry, so identical documents give none at all.
  if (SameYaml(loaded, user)) return;
  const bool both_maps = loaded.IsMapping() && user.IsMapping();
  const bool both_keyed_lists = IdKeyed(loaded) && IdKeyed(user);
  // Scalars, nulls, mixed kinds and lists without unique ids are not descended into. The whole
  // node becomes one entry, carrying the parent's sibling order.
  if (!both_maps && !both_keyed_lists) {
    out.push_back({path, loaded, user, user_order});
    return;
  }
  const std::vector<std::string> user_names = ChildNames(user);
  // The loaded side's names come first, then the user-only names. For example, loaded {a,b} and
  // user {a,c} give a, b, c. That yields an entry for b with no user value and one for c with no
  // loaded value, both with user order a, c.
  std::vector<std::string> names = ChildNames(loaded);
  for (const std::string& n : user_names) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  for (const std::string& name : names) {
    const YamlNode* l = Child(loaded, name);
    const YamlNode* u = Child(user, name);
    // path is shared through the recursion, so each push must be matched by the pop below.
    path.push_back(name);
    if (l != nullptr && u != nullptr) {
      Diff(*l, *u, path, user_names, out);
    } else {
      out.push_back({path, Copy(l), Copy(u), user_names});
    }
    path.pop_back();
  }
}

bool SameOptional(const YamlNode* a, const std::optional<YamlNode>& b) {
  // Two absent values match, but one absent and one present never do.
  if (a == nullptr || !b) return a == nullptr && !b;
  return SameYaml(*a, *b);
}

void Remove(YamlNode& parent, const std::string& name) {
  if (parent.IsMapping()) {
    parent.Erase(name);
    return;
  }
  std::erase_if(parent.items, [&](const YamlNode& item) {
    const YamlNode* id = IdOf(item);
    return id != nullptr && id->text == name;
  });
}

// Inserts after the nearest name that comes before it on the user's side and is present.
void Insert(YamlNode& parent, const std::string& name, YamlNode value,
            const std::vector<std::string>& order) {
  // Walks back from the name's place in the user order to the nearest earlier sibling present in
  // parent and inserts just after it, or at the front if there is none. For example, with order a,
  // c and parent a, b, c lands after a at index 1, giving a, c, b.
  auto at = std::find(order.begin(), order.end(), name);
  size_t pos = 0;
  while (at != order.begin()) {
    --at;
    if (Child(parent, *at) == nullptr) continue;
    const std::vector<std::string> names = ChildNames(parent);
    pos = static_cast<size_t>(std::find(names.begin(), names.end(), *at) - names.begin()) + 1;
    break;
  }
  if (parent.IsMapping()) {
    parent.entries.insert(parent.entries.begin() + static_cast<std::ptrdiff_t>(pos),
                          {name, std::move(value)});
  } else {
    parent.items.insert(parent.items.begin() + static_cast<std::ptrdiff_t>(pos), std::move(value));
  }
}

}  // namespace

bool SameYaml(const YamlNode& a, const YamlNode& b) {
  // Mapping keys are compared in order, so the same keys in another order differ. Scalars must
  // match in both type and text.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case YamlNode::Kind::kNull:
      return true;
    case YamlNode::Kind::kScalar:
      return a.type == b.type && a.text == b.text;
    case YamlNode::Kind::kSequence:
      return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), SameYaml);
    case YamlNode::Kind::kMapping:
      return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(),
                        [](const auto& x, const auto& y) {
                          return x.first == y.first && SameYaml(x.second, y.second);
                        });
  }
  return false;
}

std::shared_ptr<const ProvenanceData> DiffProvenance(const YamlNode& loaded, const YamlNode& user) {
  auto data = std::make_shared<ProvenanceData>();
  std::vector<std::string> path;
  // The root has no siblings, so its order is empty.
  Diff(loaded, user, path, {}, data->entries);
  if (data->entries.empty()) return nullptr;
  return data;
}

void RestoreUserValues(const ProvenanceData& data, YamlNode& doc) {
  // Entries are applied in Diff order, so a value inserted earlier is already in place when a
  // later Insert looks for its predecessor.
  for (const ProvenanceEntry& e : data.entries) {
    if (e.path.empty()) continue;  // the documents differ in kind; never the case for a tree
    YamlNode* parent = &doc;
    // Follows all but the last path element to reach the container; the last element names the
    // slot itself.
    for (size_t i = 0; i + 1 < e.path.size() && parent != nullptr; ++i) {
      parent = Child(*parent, e.path[i]);
    }
    // The user removed the enclosing record, or it was never there: nothing to restore into.
    if (parent == nullptr || !(parent->IsMapping() || parent->IsSequence())) continue;
    const std::string& name = e.path.back();
    YamlNode* current = Child(*parent, name);
    // A value the user changed since loading is theirs to keep.
    if (!SameOptional(current, e.loaded)) continue;
    // With no user value the slot was absent from the user's side, so it is removed. Otherwise it
    // is overwritten in place or inserted at the user's position.
    if (!e.user) {
      Remove(*parent, name);
    } else if (current != nullptr) {
      *current = *e.user;
    } else {
      Insert(*parent, name, *e.user, e.user_order);
    }
  }
}

std::vector<std::string> ProvenanceKeys(const ProvenanceData& data) {
  std::vector<std::string> keys;
  for (const ProvenanceEntry& e : data.entries) {
    // A list item is named by its id, and an entry at the root gives an empty key.
    std::string k;
    for (const std::string& part : e.path) {
      if (!k.empty()) k += '.';
      k += part;
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace orvello::config
