// Version 4: a timeline group of two to four interfaces with an optional shared state.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tools/builtin/render_ui_internal.h"

namespace orvello::tools::builtin::renderui {

namespace {

// Validates a version 4 render_ui call (a timeline group of two to four interfaces with optional
// typed state fields) and answers the result as JSON text. RunV4 reads the arguments into
// GroupRequest through the ReadJson overloads and stops on the reader's first error. It then
// checks the envelope and state, validates each item, and collects one ItemMetadata per item;
// template, chart and diagram items reuse the version 3 checks. Ids and purposes must each be
// distinct across items. MarshalGroupResult pairs items and metadata by index, and the metadata's
// string views point into the request, so the request must outlive them.
constexpr std::size_t kMaxStateFields = 16;
constexpr std::size_t kMaxEnumValues = 40;

// One declared state field; its pointers refer into the parsed arguments, as RawJSON's value does,
// and must not outlive them.
struct StateField {
  std::string type;
  RawJSON default_value;                        // present when given, null included
  const nlohmann::json* enum_values = nullptr;  // the list; nullptr when absent or null
  std::string enum_text;                        // the list as written
  std::string label;
};

// The render of one item, with the same channel, template and data members as a version 3 call.
struct ItemRender {
  std::string channel;
  std::string template_name;
  RawJSON data;
};

struct GroupItem {
  std::string ui_id, purpose, title;
  ItemRender render;
};

// The whole version 4 argument object; version is read, but the envelope check does not look at
// it.
struct GroupRequest {
  int64_t version = 0;
  std::string channel, ui_id, title, layout;
  std::vector<std::pair<std::string, StateField>> state;  // ascending byte order of the names
  std::vector<GroupItem> items;
};

// The data of a sandbox-widget item; the reader takes each text as optional, and
// ValidateSandboxWidgetData then requires html.
struct SandboxWidgetData {
  std::string html, css, js;
};

// An enum given as null leaves enum_values null, as if absent; a non-array enum records the
// reader's type error and is not kept.
void ReadJson(json::ObjectReader& r, StateField& out) {
  r.RejectUnknown({"type", "default", "enum", "label"});
  r.Get("type", out.type);
  // A given null is kept as present, so ValidateState rejects it against every type.
  GetRaw(r, "default", out.default_value);
  if (IsGiven(r, "enum")) {
    const nlohmann::json* values = r.Find("enum");
    if (!values->is_array()) {
      TypeMismatch(r, "enum", *values, "[]any");
    } else {
      out.enum_values = values;
      // The list is also kept as written, so the result repeats it byte for byte.
      r.GetRaw("enum", out.enum_text);
    }
  }
  r.Get("label", out.label);
}

void ReadJson(json::ObjectReader& r, ItemRender& out) {
  r.RejectUnknown({"channel", "template", "data"});
  r.Get("channel", out.channel);
  r.Get("template", out.template_name);
  GetRaw(r, "data", out.data);
}

void ReadJson(json::ObjectReader& r, GroupItem& out) {
  r.RejectUnknown({"uiId", "purpose", "title", "render"});
  r.Get("uiId", out.ui_id);
  r.Get("purpose", out.purpose);
  r.Get("title", out.title);
  GetRecord(r, "render", out.render);
}

void ReadJson(json::ObjectReader& r, GroupRequest& out) {
  r.RejectUnknown({"version", "channel", "uiId", "title", "layout", "state", "items"});
  r.Get("version", out.version);
  r.Get("channel", out.channel);
  r.Get("uiId", out.ui_id);
  r.Get("title", out.title);
  r.Get("layout", out.layout);
  std::vector<std::string> names;
  // GetKeys answers the names in ascending byte order, which fixes the order of the state checks
  // and of the result's state object; absent or null state leaves the list empty.
  if (GetKeys(r, "state", names)) {
    json::ObjectReader state = r.Object("state");
    for (std::string& name : names) {
      StateField field;
      // Each state member is read as a record, so an unknown key inside it is refused.
      GetRecord(state, name, field);
      out.state.emplace_back(std::move(name), std::move(field));
    }
  }
  GetList(r, "items", out.items);
}

void ReadJson(json::ObjectReader& r, SandboxWidgetData& out) {
  r.RejectUnknown({"html", "css", "js"});
  r.Get("html", out.html);
  r.Get("css", out.css);
  r.Get("js", out.js);
}

// ---------------------------------------------------------------------------------------
// Rules

// validateV4StateValue: JSON null is of no type.
Status ValidateStateValue(const nlohmann::json& value, std::string_view type,
                          std::string_view path) {
  // Any type outside the four leaves matches false; ValidateState calls this only after checking
  // that the type is one of them.
  bool matches = false;
  if (type == "string") {
    matches = value.is_string();
  } else if (type == "number") {
    matches = value.is_number();
  } else if (type == "boolean") {
    matches = value.is_boolean();
  } else if (type == "string[]") {
    matches = value.is_array();
    // An empty array matches because the loop never runs; ["a", 1] fails at the second element,
    // and matches stays false from then on.
    for (const auto& element : value) matches = matches && element.is_string();
  }
  if (!matches) {
    return Fail(fmt::format("{} must match state type {}", path, text::Quote(type)));
  }
  return Ok();
}

Status ValidateState(const GroupRequest& g) {
  // The count is checked before any name, so 17 otherwise valid fields fail here.
  if (g.state.size() > kMaxStateFields) return Fail("state must contain at most 16 fields");
  // Fields arrive sorted, so if fields "b" and "a" are both bad, the error names "a".
  for (const auto& [name, field] : g.state) {
    if (!ValidTemplateID(name)) {
      return Fail(
          fmt::format("state field {} must use letters, numbers, _ or -", text::Quote(name)));
    }
    if (!OneOf(field.type, {"string", "number", "boolean", "string[]"})) {
      return Fail(fmt::format("state.{}.type must be string, number, boolean, or string[]", name));
    }
    // A default given as null is present and fails every type, e.g. state.x.default must match
    // state type "number".
    if (field.default_value.present()) {
      if (auto st = ValidateStateValue(*field.default_value.value, field.type,
                                       fmt::format("state.{}.default", name));
          !st) {
        return st;
      }
    }
    // An empty enum passes here and is later left out of the result.
    if (field.enum_values != nullptr) {
      if (field.enum_values->size() > kMaxEnumValues) {
        return Fail(fmt::format("state.{}.enum must contain at most 40 values", name));
      }
      for (std::size_t k = 0; k < field.enum_values->size(); ++k) {
        if (auto st = ValidateStateValue((*field.enum_values)[k], field.type,
                                         fmt::format("state.{}.enum[{}]", name, k));
            !st) {
          return st;
        }
      }
    }
    // The label is optional; only its length as written is limited, to 80 bytes.
    if (auto st = OptionalText(field.label, fmt::format("state.{}.label", name), 80); !st) {
      return st;
    }
  }
  return Ok();
}

Status ValidateGroupEnvelope(const GroupRequest& g) {
  // The channel is compared trimmed, but layout is compared exactly, so a layout of " timeline"
  // fails.
  if (Trim(g.channel) != kGroupChannel) {
    return Fail(
        fmt::format("channel must be {} for render_ui version 4", text::Quote(kGroupChannel)));
  }
  if (auto st = RequireText(g.title, "title", 120); !st) return st;
  // uiId is checked trimmed: 1 to 80 bytes of letters, digits, _ or -.
  if (!ValidTemplateID(g.ui_id)) return Fail("uiId is required for render_ui version 4");
  if (g.layout != "timeline") return Fail("layout must be timeline");
  if (g.items.size() < 2 || g.items.size() > 4) {
    return Fail("items must contain 2-4 grouped interfaces");
  }
  // State is checked only once the envelope passes, and before any item.
  return ValidateState(g);
}

// validateSandboxWidgetData. The code is carried as written: the front end runs it in a
// sandboxed frame of its own, and the tool neither examines nor changes it.
Status ValidateSandboxWidgetData(const RawJSON& data, std::size_t i) {
  // Sizes are bytes as written, not trimmed; html must also be non-blank.
  SandboxWidgetData w;
  if (auto st = DecodeData(data, kSandboxChannel, w); !st) {
    // Decoding errors get the items[i] context here, while the later messages carry it in their
    // own text.
    return Fail(Wrap(st.error(), fmt::format("items[{}]", i)));
  }
  if (Blank(w.html)) return Fail(fmt::format("items[{}].render.data.html is required", i));
  if (w.html.size() > 20000) return Fail(fmt::format("items[{}].render.data.html is too large", i));
  if (w.css.size() > 12000) return Fail(fmt::format("items[{}].render.data.css is too large", i));
  if (w.js.size() > 20000) return Fail(fmt::format("items[{}].render.data.js is too large", i));
  return Ok();
}

// What one item contributes to the result besides its id, purpose and title.
struct ItemMetadata {
  // True selects WriteTemplateMetadata, which takes no kind.
  bool is_template = false;
  // Views the trimmed template name inside the request item, or a channel name; it is valid only
  // while the request lives.
  std::string_view name_or_channel;
  // Empty for templates, "html" for sandbox widgets, otherwise the kind the chart or diagram
  // decoder answers.
  std::string kind;
};

// validateV4GroupItem.
Result<ItemMetadata> ValidateGroupItem(std::size_t i, const GroupItem& item) {
  if (!ValidTemplateID(item.ui_id)) {
    return Fail(
        fmt::format("items[{}].uiId must be a non-empty id using letters, numbers, _ or -", i));
  }
  if (!OneOf(item.purpose, {"overview", "comparison", "chart", "diagram", "data", "detail",
                            "action", "widget"})) {
    return Fail(fmt::format("items[{}].purpose is not supported", i));
  }
  // The title is checked trimmed but is passed on to the version 3 checks as written.
  if (auto st = RequireText(item.title, fmt::format("items[{}].title", i), 120); !st) {
    return std::unexpected(st.error());
  }
  const ItemRender& render = item.render;
  // Template, chart and diagram items are checked as the version 3 request they stand for.
  V3Request req;
  // config, actions and rendererHint stay at their empty defaults, since ItemRender refuses those
  // keys.
  req.version = 3;
  req.channel = render.channel;
  req.ui_id = item.ui_id;
  req.template_name = render.template_name;
  req.title = item.title;
  req.data = render.data;
  // Errors from the version 3 checks gain the items[i] context through this wrapper.
  auto wrapped = [i](const Error& err) { return Fail(Wrap(err, fmt::format("items[{}]", i))); };
  // Channels are compared exactly as written, so a channel with surrounding spaces falls through
  // to unsupported.
  if (render.channel == kTemplateChannel) {
    if (auto st = ValidateV3TemplateRequest(req); !st) return wrapped(st.error());
    return ItemMetadata{.is_template = true, .name_or_channel = Trim(render.template_name)};
  }
  if (render.channel == kChartChannel || render.channel == kDiagramChannel) {
    auto kind =
        render.channel == kChartChannel ? DecodeDeclarativeChart(req) : DecodeDSLDiagram(req);
    if (!kind) return wrapped(kind.error());
    return ItemMetadata{.name_or_channel = render.channel, .kind = std::move(*kind)};
  }
  if (render.channel == kSandboxChannel) {
    if (auto st = ValidateSandboxWidgetData(render.data, i); !st) {
      // Not wrapped again, since the sandbox messages already begin with items[i].
      return std::unexpected(st.error());
    }
    return ItemMetadata{.name_or_channel = kSandboxChannel, .kind = "html"};
  }
  return Fail(
      fmt::format("items[{}].render.channel {} is not supported", i, text::Quote(render.channel)));
}

Result<std::string> MarshalGroupResult(const GroupRequest& g,
                                       const std::vector<ItemMetadata>& metadata) {
  json::Writer w;
  // The result carries version 4 and the group channel; the layout, state and items below all go
  // inside a "group" object.
  BeginResult(w, 4, g.title, g.ui_id, kGroupChannel);
  w.Key("group").BeginObject().Field("layout", g.layout);
  if (!g.state.empty()) {
    w.Key("state").BeginObject();
    for (const auto& [name, field] : g.state) {
      w.Key(name).BeginObject().Field("type", field.type);
      // A null default is written as null, since present() includes it.
      if (field.default_value.present()) {
        if (auto st = w.RawField("default", field.default_value.text); !st)
          return std::unexpected(st.error());
      }
      // An empty enum list passes validation but is omitted here.
      if (field.enum_values != nullptr && !field.enum_values->empty()) {
        if (auto st = w.RawField("enum", field.enum_text); !st) return std::unexpected(st.error());
      }
      // The label is omitted when empty.
      w.FieldOmitEmpty("label", field.label).EndObject();
    }
    w.EndObject();
  }
  w.Key("items").BeginArray();
  for (std::size_t i = 0; i < g.items.size(); ++i) {
    const GroupItem& item = g.items[i];
    // metadata is index-aligned with items, because RunV4 fills it in item order and calls this
    // only after every item passed.
    const ItemMetadata& m = metadata[i];
    w.BeginObject()
        .Field("uiId", item.ui_id)
        .Field("purpose", item.purpose)
        .Field("title", Trim(item.title));
    // The item's data text is written raw, exactly as the model wrote it.
    Status st = m.is_template
                    ? WriteTemplateMetadata(w, m.name_or_channel, item.render.data.text)
                    : WriteChannelMetadata(w, m.name_or_channel, m.kind, item.render.data.text);
    if (!st) return std::unexpected(st.error());
    w.EndObject();
  }
  // Closes the items array, the group object, and then the result object opened by BeginResult.
  w.EndArray().EndObject().EndObject();
  return w.Finish();
}

}  // namespace

Result<std::string> RunV4(json::ObjectReader& r) {
  GroupRequest g;
  ReadJson(r, g);
  // Reader errors, such as refused keys and type mismatches, are reported before any validation.
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  if (auto st = ValidateGroupEnvelope(g); !st) return std::unexpected(st.error());
  std::vector<ItemMetadata> metadata;
  IDSet ids;
  // Holds views into g.items, which stays alive for the whole loop.
  std::set<std::string_view> purposes;
  for (std::size_t i = 0; i < g.items.size(); ++i) {
    const GroupItem& item = g.items[i];
    auto m = ValidateGroupItem(i, item);
    if (!m) return std::unexpected(m.error());
    // A repeated id is reported only once the repeating item passed its own rules.
    if (auto st = ids.Require(item.ui_id, fmt::format("items[{}].uiId", i)); !st) {
      return std::unexpected(st.error());
    }
    // Purposes must be distinct; with two chart items, the second fails with items[1].purpose
    // "chart" is duplicated.
    if (!purposes.insert(item.purpose).second) {
      return Fail(fmt::format("items[{}].purpose {} is duplicated", i, text::Quote(item.purpose)));
    }
    metadata.push_back(std::move(*m));
  }
  return MarshalGroupResult(g, metadata);
}

}  // namespace orvello::tools::builtin::renderui
