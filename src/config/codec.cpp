/*
 * Converts the configuration records to a YAML node tree and back, using one field table per
 * record. Each table is visited by FieldWriter to build mappings and by FieldReader to fill
 * records. Reading is an overlay: keys that are absent or null leave the existing value alone.
 * Lists and integer maps replace the whole value, while other maps merge entry by entry. A
 * DecodeState collects type errors, which are reported sorted by line, and a failed duration stops
 * decoding at once. The public functions at the end wrap these for the whole Config, its sections,
 * durations and tool switches.
 */
#include "config/codec.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/text.h"

namespace orvello::config {
namespace {

// Only the writer reads the flags: kOmitEmpty skips a field whose value counts as empty, and the
// reader ignores them.
enum FieldFlags { kAlways = 0, kOmitEmpty = 1 };

// Lets one table template serve a const record when writing and a mutable one when reading.
template <class S, class T>
concept RecordOf = std::same_as<std::remove_const_t<S>, T>;

// ---- field tables: one per record, in file order; runtime-only fields are not listed ----

template <class S, class V>
requires RecordOf<S, ModelConfig>
void VisitFields(S& m, V& v) {
  // The order of these calls is the key order of the written YAML. Fields without kOmitEmpty are
  // written even when they are zero or empty.
  v("provider", m.provider);
  v("model", m.model);
  v("models", m.models, kOmitEmpty);
  v("api_key", m.api_key);
  v("api_base", m.api_base);
  v("max_tokens", m.max_tokens);
  v("context_window", m.context_window, kOmitEmpty);
  v("context_windows", m.context_windows, kOmitEmpty);
  v("auto_compact", m.auto_compact);
  v("auto_compact_threshold", m.auto_compact_threshold);
  v("compact_prompt", m.compact_prompt, kOmitEmpty);
  v("compact_prompt_file", m.compact_prompt_file, kOmitEmpty);
  v("max_retries", m.max_retries, kOmitEmpty);
  v("retry_base_delay", m.retry_base_delay, kOmitEmpty);
  v("retry_max_delay", m.retry_max_delay, kOmitEmpty);
  v("dial_timeout", m.dial_timeout, kOmitEmpty);
  v("tls_handshake_timeout", m.tls_handshake_timeout, kOmitEmpty);
  v("response_header_timeout", m.response_header_timeout, kOmitEmpty);
  v("expect_continue_timeout", m.expect_continue_timeout, kOmitEmpty);
  v("temperature", m.temperature);
}

template <class S, class V>
requires RecordOf<S, ProviderModelConfig>
void VisitFields(S& m, V& v) {
  v("id", m.id);
  v("enabled", m.enabled);
  v("context_window", m.context_window, kOmitEmpty);
  v("max_tokens", m.max_tokens, kOmitEmpty);
  v("supports_tools", m.supports_tools, kOmitEmpty);
  v("supports_reasoning", m.supports_reasoning, kOmitEmpty);
}

template <class S, class V>
requires RecordOf<S, ProviderConfig>
void VisitFields(S& p, V& v) {
  v("id", p.id);
  v("name", p.name);
  v("kind", p.kind);
  v("managed", p.managed, kOmitEmpty);
  v("enabled", p.enabled);
  v("api_base", p.api_base, kOmitEmpty);
  v("api_key", p.api_key, kOmitEmpty);
  v("models", p.models, kOmitEmpty);
}

template <class S, class V>
requires RecordOf<S, ProvidersConfig>
void VisitFields(S& p, V& v) {
  v("active_id", p.active_id, kOmitEmpty);
  v("items", p.items, kOmitEmpty);
}

template <class S, class V>
requires RecordOf<S, AgentConfig>
void VisitFields(S& a, V& v) {
  v("system_prompt_file", a.system_prompt_file);
  v("max_steps", a.max_steps);
  v("timeout", a.timeout);
  v("truncate_keep_recent", a.truncate_keep_recent);
  v("memory_keep_recent_turns", a.memory_keep_recent_turns);
}

template <class S, class V>
requires RecordOf<S, SkillsConfig>
void VisitFields(S& s, V& v) {
  v("enabled", s.enabled);
  v("disabled", s.disabled, kOmitEmpty);
  v("global_dir", s.global_dir);
}

template <class S, class V>
requires RecordOf<S, VerifyConfig>
void VisitFields(S& s, V& v) {
  v("enabled", s.enabled);
  v("max_attempts", s.max_attempts);
  v("store_dir", s.store_dir);
  v("timeout", s.timeout);
}

template <class S, class V>
requires RecordOf<S, TapeConfig>
void VisitFields(S& t, V& v) { v("dir", t.dir); }

template <class S, class V>
requires RecordOf<S, MemoryConfig>
void VisitFields(S& m, V& v) {
  v("enabled", m.enabled);
  v("dir", m.dir);
  // The key is "namespace" but the member is namespace_, since namespace is a C++ keyword.
  v("namespace", m.namespace_);
  v("daily_backend", m.daily_backend);
  v("daily_outbox_dir", m.daily_outbox_dir);
  v("ostrel_endpoint", m.ostrel_endpoint);
  v("ostrel_token", m.ostrel_token, kOmitEmpty);
  v("ostrel_token_file", m.ostrel_token_file, kOmitEmpty);
  v("ostrel_tenant_id", m.ostrel_tenant_id);
  v("ostrel_user_id", m.ostrel_user_id);
  v("ostrel_agent_id", m.ostrel_agent_id);
  v("ostrel_domain", m.ostrel_domain);
  v("ostrel_task_type", m.ostrel_task_type);
  v("ostrel_recall_timeout", m.ostrel_recall_timeout);
  v("ostrel_write_timeout", m.ostrel_write_timeout);
  // These two keys are longer than their members (ostrel_circuit_failures and
  // ostrel_circuit_cooldown); the file keys are the ones shown here.
  v("ostrel_circuit_breaker_failures", m.ostrel_circuit_failures);
  v("ostrel_circuit_breaker_cooldown", m.ostrel_circuit_cooldown);
  v("auto_recall", m.auto_recall);
  v("auto_write", m.auto_write);
  v("auto_write_max_per_turn", m.auto_write_max_per_turn);
  v("min_confidence_inject", m.min_confidence_inject);
  v("recent_context", m.recent_context);
  v("recent_context_days", m.recent_context_days);
  v("recent_context_max_chars", m.recent_context_max_chars);
  v("profile_max_chars", m.profile_max_chars);
  v("daily_top_k", m.daily_top_k);
  v("daily_max_context_chars", m.daily_max_context_chars);
  v("retrieval_backend", m.retrieval_backend);
  v("embedding_provider", m.embedding_provider);
  v("embedding_model", m.embedding_model);
  v("embedding_api_base", m.embedding_api_base);
  v("embedding_api_key", m.embedding_api_key);
  v("embedding_dimensions", m.embedding_dimensions);
  v("vector_index", m.vector_index);
  v("vector_index_path", m.vector_index_path);
  v("vector_stale_batch", m.vector_stale_batch);
  v("relationship_index", m.relationship_index);
  v("relationship_index_path", m.relationship_index_path);
  v("graph_max_hops", m.graph_max_hops);
  v("graph_max_entities", m.graph_max_entities);
  v("graph_max_evidence", m.graph_max_evidence);
}

template <class S, class V>
requires RecordOf<S, AppearanceConfig>
void VisitFields(S& a, V& v) {
  v("theme", a.theme);
  v("custom_css", a.custom_css, kOmitEmpty);
}

template <class S, class V>
requires RecordOf<S, ChannelConfig>
void VisitFields(S& c, V& v) {
  v("enabled", c.enabled);
  v("stream", c.stream);
  v("render", c.render);
}

template <class S, class V>
requires RecordOf<S, WeChatConfig>
void VisitFields(S& w, V& v) {
  v("enabled", w.enabled);
  v("state_dir", w.state_dir);
  v("default_workspace", w.default_workspace);
  v("allowed_users", w.allowed_users);
  v("auto_start", w.auto_start);
}

template <class S, class V>
requires RecordOf<S, BashConfig>
void VisitFields(S& b, V& v) {
  v("enabled", b.enabled);
  v("timeout", b.timeout);
  v("cwd", b.cwd);
}

template <class S, class V>
requires RecordOf<S, FetchConfig>
void VisitFields(S& f, V& v) {
  v("enabled", f.enabled);
  v("timeout", f.timeout);
  v("max_bytes", f.max_bytes);
  v("user_agent", f.user_agent);
}

template <class S, class V>
requires RecordOf<S, WebSearchConfig>
void VisitFields(S& w, V& v) {
  v("enabled", w.enabled);
  v("provider", w.provider);
  v("endpoint", w.endpoint);
  v("api_key", w.api_key);
  v("limit", w.limit);
}

template <class S, class V>
requires RecordOf<S, MCPPermissions>
void VisitFields(S& p, V& v) {
  v("read", p.read);
  v("write", p.write);
}

template <class S, class V>
requires RecordOf<S, MCPServerConfig>
void VisitFields(S& s, V& v) {
  v("enabled", s.enabled);
  v("display_name", s.display_name);
  v("transport", s.transport);
  v("url", s.url);
  v("builtin", s.builtin);
  v("permissions", s.permissions);
}

template <class S, class V>
requires RecordOf<S, MCPConfig>
void VisitFields(S& m, V& v) {
  v("enabled", m.enabled);
  v("servers", m.servers);
}

template <class S, class V>
requires RecordOf<S, ToolsConfig>
void VisitFields(S& t, V& v) {
  v("workspace_root", t.workspace_root);
  v("allow_hidden", t.allow_hidden);
  v("permission_policy", t.permission_policy);
  v("confirm_writes", t.confirm_writes);
  v("bash", t.bash);
  v("read", t.read);
  v("write", t.write);
  v("edit", t.edit);
  v("apply_patch", t.apply_patch);
  v("ls", t.ls);
  v("find", t.find);
  v("grep", t.grep);
  v("git", t.git);
  v("render_ui", t.render_ui);
  v("fetch", t.fetch);
  v("web_search", t.web_search);
  v("mcp", t.mcp);
}

template <class S, class V>
requires RecordOf<S, BuiltinHooksConfig>
void VisitFields(S& b, V& v) {
  v("engineering_context", b.engineering_context);
  v("risky_command_guard", b.risky_command_guard);
  v("secret_leak_guard", b.secret_leak_guard);
  v("verification_nudge", b.verification_nudge);
  v("failure_diagnosis", b.failure_diagnosis);
  v("stop_quality_gate", b.stop_quality_gate);
  v("project_recipe", b.project_recipe);
  v("read_before_edit", b.read_before_edit);
  v("generated_file_guard", b.generated_file_guard);
  v("dependency_guard", b.dependency_guard);
  v("sensitive_read_guard", b.sensitive_read_guard);
  v("failure_loop_guard", b.failure_loop_guard);
  v("scope_creep_guard", b.scope_creep_guard);
  v("review_mode", b.review_mode);
}

template <class S, class V>
requires RecordOf<S, HookCommandSpec>
void VisitFields(S& h, V& v) {
  v("matcher", h.matcher);
  v("command", h.command);
  v("timeout", h.timeout);
}

template <class S, class V>
requires RecordOf<S, HooksConfig>
void VisitFields(S& h, V& v) {
  v("enabled", h.enabled);
  v("builtin", h.builtin);
  v("events", h.events);
}

template <class S, class V>
requires RecordOf<S, TrustConfig>
void VisitFields(S& t, V& v) {
  v("trusted_projects", t.trusted_projects, kOmitEmpty);
  v("allow_local_endpoints", t.allow_local_endpoints, kOmitEmpty);
}

template <class S, class V>
requires RecordOf<S, Config>
void VisitFields(S& c, V& v) {
  v("model", c.model);
  v("providers", c.providers);
  v("agent", c.agent);
  v("skills", c.skills);
  v("verify", c.verify);
  v("tape", c.tape);
  v("memory", c.memory);
  v("appearance", c.appearance);
  v("channels", c.channels);
  v("wechat", c.wechat);
  v("tools", c.tools);
  v("hooks", c.hooks);
  v("trust", c.trust);
}

// Names used in type errors.
std::string TypeName(const std::string*) { return "string"; }
std::string TypeName(const bool*) { return "bool"; }
std::string TypeName(const int64_t*) { return "int"; }
std::string TypeName(const double*) { return "float64"; }
std::string TypeName(const std::optional<float>*) { return "float32"; }
std::string TypeName(const ToolEnabled*) { return "bool"; }
// A record type reports its own C++ type name, produced by stringizing the macro argument.
#define ORVELLO_RECORD_NAME(T) \
  std::string TypeName(const T*) { return #T; }
ORVELLO_RECORD_NAME(ModelConfig)
ORVELLO_RECORD_NAME(ProviderModelConfig)
ORVELLO_RECORD_NAME(ProviderConfig)
ORVELLO_RECORD_NAME(ProvidersConfig)
ORVELLO_RECORD_NAME(AgentConfig)
ORVELLO_RECORD_NAME(SkillsConfig)
ORVELLO_RECORD_NAME(VerifyConfig)
ORVELLO_RECORD_NAME(TapeConfig)
ORVELLO_RECORD_NAME(MemoryConfig)
ORVELLO_RECORD_NAME(AppearanceConfig)
ORVELLO_RECORD_NAME(ChannelConfig)
ORVELLO_RECORD_NAME(WeChatConfig)
ORVELLO_RECORD_NAME(BashConfig)
ORVELLO_RECORD_NAME(FetchConfig)
ORVELLO_RECORD_NAME(WebSearchConfig)
ORVELLO_RECORD_NAME(MCPPermissions)
ORVELLO_RECORD_NAME(MCPServerConfig)
ORVELLO_RECORD_NAME(MCPConfig)
ORVELLO_RECORD_NAME(ToolsConfig)
ORVELLO_RECORD_NAME(BuiltinHooksConfig)
ORVELLO_RECORD_NAME(HookCommandSpec)
ORVELLO_RECORD_NAME(HooksConfig)
ORVELLO_RECORD_NAME(TrustConfig)
ORVELLO_RECORD_NAME(Config)
#undef ORVELLO_RECORD_NAME

template <class T>
std::string TypeName(const std::vector<T>*) {
  // The null pointer only picks the overload, so nesting builds up: a vector of vectors of strings
  // gives "[][]string".
  return "[]" + TypeName(static_cast<const T*>(nullptr));
}
template <class T>
std::string TypeName(const std::map<std::string, T>*) {
  return "map[string]" + TypeName(static_cast<const T*>(nullptr));
}

// Exists only so the Record concept below can test whether a VisitFields overload accepts a type.
struct NoVisitor {
  template <class T>
  void operator()(std::string_view, const T&, int = 0) {}
};

// A type counts as a record exactly when a field table exists for it. This picks the record
// overloads of Encode and Decode over the scalar and container overloads.
template <class T>
concept Record = requires(const T& r, NoVisitor& v) {
  VisitFields(r, v);
};

// ---- writing ----

bool IsEmpty(const std::string& s) { return s.empty(); }
// False, 0, a zero duration and empty strings or containers count as empty. Types with no IsEmpty
// overload, such as optional<float>, ToolEnabled and records, are never omitted.
bool IsEmpty(bool b) { return !b; }
bool IsEmpty(int64_t i) { return i == 0; }
bool IsEmpty(Duration d) { return d == Duration::zero(); }
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool IsEmpty(const std::map<std::string, T>& m) {
  return m.empty();
}

YamlNode Encode(const std::string& s) { return YamlNode::String(s); }
YamlNode Encode(bool b) { return YamlNode::Bool(b); }
YamlNode Encode(int64_t i) { return YamlNode::Int(i); }
YamlNode Encode(double d) { return YamlNode::Float(d); }
// An unset float is written as null, which the reader leaves unchanged, so it stays unset after a
// round trip.
YamlNode Encode(const std::optional<float>& f) {
  return f ? YamlNode::Float32(*f) : YamlNode::Null();
}
// Durations are written as text by FormatDuration, while readDuration also accepts a plain integer
// number of seconds.
YamlNode Encode(Duration d) { return YamlNode::String(FormatDuration(d)); }
// Only an explicitly set switch is written as a bool; otherwise the key gets null, so reading the
// file back keeps it unset.
YamlNode Encode(const ToolEnabled& t) {
  return t.IsExplicit() ? YamlNode::Bool(t.enabled) : YamlNode::Null();
}
YamlNode Encode(const PermissionPolicy& p) { return YamlNode::String(p.value); }
// Forward declarations let containers of records and records holding containers call each other
// recursively.
template <class T>
YamlNode Encode(const std::vector<T>& list);
template <class T>
YamlNode Encode(const std::map<std::string, T>& map);
template <Record T>
YamlNode Encode(const T& record);

struct FieldWriter {
  YamlNode& out;
  template <class T>
  void operator()(std::string_view key, const T& value, int flags = kAlways) {
    // A value whose type has no IsEmpty overload is always written, even when kOmitEmpty is set.
    if constexpr (requires { IsEmpty(value); }) {
      if ((flags & kOmitEmpty) && IsEmpty(value)) return;
    }
    out.Add(std::string(key), Encode(value));
  }
};

template <class T>
YamlNode Encode(const std::vector<T>& list) {
  YamlNode n = YamlNode::Sequence();
  for (const T& v : list) n.items.push_back(Encode(v));
  return n;
}

template <class T>
YamlNode Encode(const std::map<std::string, T>& map) {
  YamlNode n = YamlNode::Mapping();
  for (const auto& [k, v] : map) n.Add(k, Encode(v));
  return n;
}

template <Record T>
YamlNode Encode(const T& record) {
  YamlNode n = YamlNode::Mapping();
  FieldWriter w{n};
  VisitFields(record, w);
  return n;
}

// ---- reading ----

class DecodeState {
 public:
  // A fatal error ends the decoding. Stop keeps only the first fatal error and ignores any later
  // one.
  bool Stopped() const { return fatal_.has_value(); }
  void Stop(Error err) {
    if (!fatal_) fatal_ = std::move(err);
  }

  // yaml.v3's wording, so that messages look the same whichever tool a user knows.
  void TypeError(const YamlNode& n, const std::string& into) {
    std::string msg = "line " + std::to_string(n.line) + ": cannot unmarshal ";
    msg += YamlTagName(n);
    if (n.IsScalar()) {
      if (n.text.size() > 10) {
        msg += " `" + std::string(text::TruncateBytes(n.text, 7)) + "...`";
      } else {
        msg += " `" + n.text + "`";
      }
    }
    msg += " into " + into;
    type_errors_.emplace_back(n.line, std::move(msg));
  }

  Status Finish() const {
    if (fatal_) return Fail(*fatal_);
    if (type_errors_.empty()) return Ok();
    // Fields are visited in table order; report in document order.
    std::vector<std::pair<int, std::string>> sorted = type_errors_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& [line, e] : sorted) msg += "\n  " + e;
    return Fail(std::move(msg));
  }

 private:
  std::optional<Error> fatal_;
  std::vector<std::pair<int, std::string>> type_errors_;
};

// Every Decode leaves `out` alone for a null node.
void Decode(const YamlNode& n, std::string& out, DecodeState& st);
void Decode(const YamlNode& n, bool& out, DecodeState& st);
void Decode(const YamlNode& n, int64_t& out, DecodeState& st);
void Decode(const YamlNode& n, double& out, DecodeState& st);
void Decode(const YamlNode& n, std::optional<float>& out, DecodeState& st);
void Decode(const YamlNode& n, Duration& out, DecodeState& st);
void Decode(const YamlNode& n, ToolEnabled& out, DecodeState& st);
void Decode(const YamlNode& n, PermissionPolicy& out, DecodeState& st);
void Decode(const YamlNode& n, std::map<std::string, int64_t>& out, DecodeState& st);
template <class T>
void Decode(const YamlNode& n, std::vector<T>& out, DecodeState& st);
template <class T>
void Decode(const YamlNode& n, std::map<std::string, T>& out, DecodeState& st);
template <Record T>
void Decode(const YamlNode& n, T& out, DecodeState& st);

template <class T>
void WrongType(const YamlNode& n, const T& out, DecodeState& st) {
  st.TypeError(n, TypeName(&out));
}

// Any scalar is taken as text, so a key written as 123 or true yields the string "123" or "true".
void Decode(const YamlNode& n, std::string& out, DecodeState& st) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) return WrongType(n, out, st);
  out = n.text;
}

// Only nodes typed as bool are accepted. The spellings true, True and TRUE give true, and every
// other bool spelling gives false.
void Decode(const YamlNode& n, bool& out, DecodeState& st) {
  if (n.IsNull()) return;
  if (!n.IsScalar() || n.type != YamlNode::Type::kBool) return WrongType(n, out, st);
  out = n.text == "true" || n.text == "True" || n.text == "TRUE";
}

// A node typed as an integer that ParseYamlInt rejects is reported just like a node of the wrong
// type.
void Decode(const YamlNode& n, int64_t& out, DecodeState& st) {
  if (n.IsNull()) return;
  std::optional<int64_t> v;
  if (n.IsScalar() && n.type == YamlNode::Type::kInt) v = ParseYamlInt(n.text);
  if (!v) return WrongType(n, out, st);
  out = *v;
}

// Integer nodes are accepted as floats as well.
void Decode(const YamlNode& n, double& out, DecodeState& st) {
  if (n.IsNull()) return;
  std::optional<double> v;
  if (n.IsScalar() && (n.type == YamlNode::Type::kInt || n.type == YamlNode::Type::kFloat)) {
    v = ParseYamlFloat(n.text);
  }
  if (!v) return WrongType(n, out, st);
  out = *v;
}

// Decoding into a separate state keeps a failure from being reported twice and lets the error name
// float32. A finite value beyond FLT_MAX, such as 1e39, is rejected, while NaN and the infinities
// pass.
void Decode(const YamlNode& n, std::optional<float>& out, DecodeState& st) {
  if (n.IsNull()) return;
  double d = 0;
  DecodeState inner;
  Decode(n, d, inner);
  const bool fits = std::isnan(d) || std::isinf(d) || std::fabs(d) <= FLT_MAX;
  if (!inner.Finish() || !fits) return WrongType(n, out, st);
  out = static_cast<float>(d);
}

// A bad duration is fatal rather than collected: Stop makes FieldReader skip every later field.
void Decode(const YamlNode& n, Duration& out, DecodeState& st) {
  if (n.IsNull()) return;
  Result<Duration> d = readDuration(n);
  if (!d) return st.Stop(d.error());
  out = *d;
}

// Accepts either a bool or a mapping with an "enabled" key; the mapping's other keys are ignored.
// A mapping without "enabled", or with null there, leaves out as it was. A non-bool "enabled"
// records a type error and also leaves out unchanged.
void Decode(const YamlNode& n, ToolEnabled& out, DecodeState& st) {
  if (n.IsNull()) return;
  std::optional<bool> value;
  if (n.IsMapping()) {
    const YamlNode* enabled = n.Find("enabled");
    if (enabled == nullptr || enabled->IsNull()) return;
    bool b = false;
    Decode(*enabled, b, st);
    if (enabled->type == YamlNode::Type::kBool) value = b;
  } else if (n.IsScalar() && n.type == YamlNode::Type::kBool) {
    bool b = false;
    Decode(n, b, st);
    value = b;
  } else {
    return WrongType(n, out, st);
  }
  // Only a bool that was actually read overwrites out, and it marks the switch as set.
  if (value) out = {.enabled = *value, .set = true};
}

void Decode(const YamlNode& n, PermissionPolicy& out, DecodeState& st) { Decode(n, out.value, st); }

// Unlike the generic map overload, this replaces the whole map with the file's entries. A key
// whose value fails to decode, or is null, keeps the default 0 that fresh[key] inserted.
void Decode(const YamlNode& n, std::map<std::string, int64_t>& out, DecodeState& st) {
  if (n.IsNull()) return;
  if (!n.IsMapping()) return WrongType(n, out, st);
  std::map<std::string, int64_t> fresh;
  for (const auto& [key, value] : n.entries) Decode(value, fresh[key], st);
  out = std::move(fresh);
}

// A new element of a list read from a file.
template <class T>
T NewElement() {
  return T{};
}
template <>
HookCommandSpec NewElement<HookCommandSpec>() {
  return HookCommandSpec{.matcher = "*", .command = "", .timeout = {}};
}

// The list is replaced as a whole, never merged. A null item stays a default element from
// NewElement.
template <class T>
void Decode(const YamlNode& n, std::vector<T>& out, DecodeState& st) {
  if (n.IsNull()) return;
  if (!n.IsSequence()) return WrongType(n, out, st);
  std::vector<T> fresh;
  for (const YamlNode& item : n.items) {
    fresh.push_back(NewElement<T>());
    Decode(item, fresh.back(), st);
  }
  out = std::move(fresh);
}

// Merges into out: keys not in the file keep their entries, and a key that is present is decoded
// onto its existing entry, so a record entry is overlaid field by field.
template <class T>
void Decode(const YamlNode& n, std::map<std::string, T>& out, DecodeState& st) {
  if (n.IsNull()) return;
  if (!n.IsMapping()) return WrongType(n, out, st);
  for (const auto& [key, value] : n.entries) {
    T& entry = out[key];
    // A named entry without a value: a hook point's list becomes empty, a record stays.
    if constexpr (requires { entry.clear(); }) {
      if (value.IsNull()) entry.clear();
    }
    Decode(value, entry, st);
  }
}

// Looks up only the keys in the table, so unknown keys in the file are ignored. Absent or null
// keys leave the field as it was.
struct FieldReader {
  const YamlNode& node;
  DecodeState& st;
  template <class T>
  void operator()(std::string_view key, T& field, int = kAlways) {
    if (st.Stopped()) return;
    const YamlNode* value = node.Find(key);
    if (value == nullptr || value->IsNull()) return;
    Decode(*value, field, st);
  }
};

template <Record T>
void Decode(const YamlNode& n, T& out, DecodeState& st) {
  if (n.IsNull()) return;
  if (!n.IsMapping()) return WrongType(n, out, st);
  FieldReader r{n, st};
  VisitFields(out, r);
}

// Fields are written straight into out, so on failure out keeps whatever was decoded before the
// error.
template <Record T>
Status DecodeOnto(const YamlNode& node, T& out) {
  DecodeState st;
  Decode(node, out, st);
  return st.Finish();
}

// strconv.ParseInt's wording, which users of the duration keys already see elsewhere.
Result<int64_t> ParseBase10(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (digits.empty() || digits.front() == '+' || ptr != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Fail("strconv.ParseInt: parsing " + text::Quote(s) + ": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail("strconv.ParseInt: parsing " + text::Quote(s) + ": value out of range");
  }
  return v;
}

}  // namespace

// Builds a node tree from the whole Config, using the omission rules of the field tables.
YamlNode configToYaml(const Config& config) { return Encode(config); }

Result<std::string> yamlMarshal(const Config& config) { return WriteYaml(Encode(config)); }

// Overlays one YAML node onto an existing config or section. Fields the node doesn't name keep
// their current values.
Status decodeYamlOnto(const YamlNode& n, Config& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, ModelConfig& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, ProvidersConfig& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, AgentConfig& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, SkillsConfig& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, VerifyConfig& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, TapeConfig& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, MemoryConfig& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, AppearanceConfig& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, WeChatConfig& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, ToolsConfig& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, HooksConfig& out) { return DecodeOnto(n, out); }
Status decodeYamlOnto(const YamlNode& n, TrustConfig& out) { return DecodeOnto(n, out); }

// An integer node means seconds: 90 gives 90'000'000'000 nanoseconds. Any other scalar is parsed
// by ParseDuration.
Result<Duration> readDuration(const YamlNode& n) {
  if (n.IsSequence() || n.IsMapping()) return Fail("duration must be a scalar");
  if (n.IsScalar() && n.type == YamlNode::Type::kInt) {
    Result<int64_t> secs = ParseBase10(n.text);
    if (!secs) return Fail(secs.error());
    // The largest number of seconds whose nanosecond count fits in int64: 9223372036. The check
    // keeps the multiplication below from overflowing.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    if (*secs > kMaxSeconds || *secs < -kMaxSeconds) {
      return Fail("duration of " + n.text + " seconds is out of range");
    }
    return Duration(*secs * 1'000'000'000);
  }
  return ParseDuration(n.text);
}

// Unlike Decode, a mapping without "enabled" still returns a switch that is set, with enabled
// false. A null node gives an unset switch, and a scalar that is not a bool gives a type error
// naming bool.
Result<ToolEnabled> readToolEnabled(const YamlNode& n) {
  if (n.IsNull()) return ToolEnabled{};
  DecodeState st;
  bool value = false;
  if (n.IsMapping()) {
    if (const YamlNode* enabled = n.Find("enabled")) Decode(*enabled, value, st);
  } else {
    if (n.IsScalar() && n.type == YamlNode::Type::kBool) {
      Decode(n, value, st);
    } else {
      st.TypeError(n, "bool");
    }
  }
  if (Status s = st.Finish(); !s) return Fail(s.error());
  return ToolEnabled{.enabled = value, .set = true};
}

// Gives an empty optional when the node sets no value: null, a mapping without "enabled", or null
// under it. A wrong type gives an error instead.
Result<std::optional<bool>> readToolEnabledOverlay(const YamlNode& n) {
  ToolEnabled t;
  DecodeState st;
  Decode(n, t, st);
  if (Status s = st.Finish(); !s) return Fail(s.error());
  if (!t.IsExplicit()) return std::optional<bool>();
  return std::optional<bool>(t.enabled);
}

}  // namespace orvello::config
