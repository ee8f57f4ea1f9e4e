// The YAML form of the configuration tree (package-internal; the loader and the saver build
// on it).
//
// Writing (yamlMarshal): one block document with two-space indentation; keys in field order;
// map keys sorted; keys that are "omitted when empty" left out when empty, every other key
// written, empty lists and maps as [] and {}; durations as duration texts ("5m0s"); the
// temperature as the shortest float32 text or null; a tool switch as true/false when explicit,
// else null; runtime-only fields never.
//
// Reading (decodeYamlOnto) lays a parsed document over an existing tree, which is how every
// configuration file is applied: a key that is missing or null leaves the field alone; a
// present value replaces it. Within that:
//   - lists are replaced whole (a new list element starts from its zero record; a new hook
//     command starts with matcher "*");
//   - `model.context_windows` is replaced whole (an empty mapping clears it);
//   - `channels`, `tools.mcp.servers` and `hooks.events` are merged per entry: a named entry
//     is laid over the tree's entry (a zero record for a new name; a hook point's list is
//     replaced, and emptied when the point is named without a value);
//   - a tool switch given a boolean, or a mapping with `enabled`, takes that value and becomes
//     explicit; a mapping without `enabled` changes nothing;
//   - durations are duration texts or plain integers of seconds;
//   - unknown keys are ignored; any scalar is accepted as text.
// Left to the caller: the permission_policy / confirm_writes rule, trimming
// stop_quality_gate, and the normalisers that follow each section.
//
// Errors: wrong types are collected and reported together, as
//   "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `abc` into int";
// a bad duration stops at once with the duration reader's own error. After an error the tree
// may be partly changed.
#pragma once

#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "config/yaml.h"

namespace orvello::config {

// The YAML text of the whole tree.
Result<std::string> yamlMarshal(const Config& config);
// The same as a document node.
YamlNode configToYaml(const Config& config);

// Lays `node` (a mapping, or null for an empty document) over `out`.
Status decodeYamlOnto(const YamlNode& node, Config& out);
Status decodeYamlOnto(const YamlNode& node, ModelConfig& out);
Status decodeYamlOnto(const YamlNode& node, ProvidersConfig& out);
Status decodeYamlOnto(const YamlNode& node, AgentConfig& out);
Status decodeYamlOnto(const YamlNode& node, SkillsConfig& out);
Status decodeYamlOnto(const YamlNode& node, VerifyConfig& out);
Status decodeYamlOnto(const YamlNode& node, TapeConfig& out);
Status decodeYamlOnto(const YamlNode& node, MemoryConfig& out);
Status decodeYamlOnto(const YamlNode& node, AppearanceConfig& out);
Status decodeYamlOnto(const YamlNode& node, WeChatConfig& out);
Status decodeYamlOnto(const YamlNode& node, ToolsConfig& out);
Status decodeYamlOnto(const YamlNode& node, HooksConfig& out);
Status decodeYamlOnto(const YamlNode& node, TrustConfig& out);

// A duration value: a plain integer counts whole seconds; any other scalar is a duration text
// ("90s", "1m30s"); a sequence or mapping fails with "duration must be a scalar".
Result<Duration> readDuration(const YamlNode& node);

// A tool switch read on its own: null is off and not explicit; a mapping is {enabled}
// (missing: false) and explicit; anything else must be a boolean and is explicit.
Result<ToolEnabled> readToolEnabled(const YamlNode& node);

// The overlay form used when a file is laid over a tree: nullopt when the switch is absent
// (null, or a mapping without `enabled`), else the value.
Result<std::optional<bool>> readToolEnabledOverlay(const YamlNode& node);

}  // namespace orvello::config
