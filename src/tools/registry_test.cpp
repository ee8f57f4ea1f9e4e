/*
 * Test tools combine the optional interfaces in different ways to drive the Registry. The tests
 * cover registration errors, sorted names and specs, subsets, how null and empty registries
 * answer, how metadata is completed, how assessments are put together, and the name-based default
 * class table.
 */
#include "tools/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvello::tools {
namespace {

// Implements only the base Tool. The fixed schema is what the spec comparison expects, and the
// description defaults to "plain".
class PlainTool : public Tool {
 public:
  explicit PlainTool(std::string name, std::string description = "plain")
      : name_(std::move(name)), description_(std::move(description)) {}
  std::string Description() const override { return description_; }
  std::string Name() const override { return name_; }
  RunResult Run(const ContextPtr&, std::string_view) override { return {"{}", std::nullopt}; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::string name_;
  std::string description_;
};

// Adds ConfirmationTool with a fixed answer, with no metadata and no classifier.
class ConfirmTool : public PlainTool, public ConfirmationTool {
 public:
  ConfirmTool(std::string name, bool confirm) : PlainTool(std::move(name)), confirm_(confirm) {}
  bool RequiresConfirmation() const override { return confirm_; }

 private:
  bool confirm_;
};

// Adds MetadataTool and returns the stored metadata as given, so the registry's completion of it
// can be seen.
class MetaTool : public PlainTool, public MetadataTool {
 public:
  MetaTool(std::string name, ToolMetadata meta) : PlainTool(std::move(name)), meta_(meta) {}
  ToolMetadata Metadata() const override { return meta_; }

 private:
  ToolMetadata meta_;
};

// Implements every optional interface so that Assess takes its classifier path. Its metadata
// carries only a class, so the default class can be set per case.
class ClassifyingTool : public PlainTool,
                        public MetadataTool,
                        public PermissionClassifier,
                        public ConfirmationTool {
 public:
  ClassifyingTool(std::string name, PermissionClass meta_class, PermissionAssessment answer)
      : PlainTool(std::move(name)), meta_class_(std::move(meta_class)), answer_(answer) {}
  ToolMetadata Metadata() const override { return {.permission_class = meta_class_}; }
  PermissionAssessment Classify(std::string_view args) const override {
    last_args = std::string(args);
    return answer_;
  }
  // Never consulted when a classifier answers.
  bool RequiresConfirmation() const override { return true; }
  // mutable because Classify is const; it records the arguments the registry passed on.
  mutable std::string last_args;

 private:
  PermissionClass meta_class_;
  PermissionAssessment answer_;
};

TEST(RegistryTest, RegisterErrorsLeaveTheTableAlone) {
  Registry r = NewRegistry();
  auto first = std::make_shared<PlainTool>("read", "first");
  ASSERT_TRUE(r.Register(first));

  struct Case {
    ToolPtr tool;
    std::string want;
  };
  // The cases run in order against one registry. The fourth case registers a name containing a
  // quote and expects success (empty want). The fifth registers that name again and shows the
  // quote escaped in the error.
  const Case cases[] = {
      {nullptr, "register tool: nil tool"},
      {std::make_shared<PlainTool>(""), "register tool: empty name"},
      {std::make_shared<PlainTool>("read", "second"),
       R"(register tool "read": already registered)"},
      {std::make_shared<PlainTool>("a\"b"), ""},
      {std::make_shared<PlainTool>("a\"b"), R"(register tool "a\"b": already registered)"},
  };
  for (const auto& c : cases) {
    Status st = r.Register(c.tool);
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  // The first "read" survives the duplicate attempt, so a failed Register changed nothing.
  EXPECT_EQ(r.Get("read"), first);
  // The name starting with a quote sorts first because that byte is lower than any lower-case
  // letter.
  EXPECT_THAT(r.Names(), testing::ElementsAre("a\"b", "read"));

  // A default-constructed Registry has no table, so even a valid tool is refused.
  Registry null;
  Status st = null.Register(first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "register tool: nil registry");
}

TEST(RegistryTest, NamesSpecsAndSubset) {
  Registry r = NewRegistry();
  // Registered out of order so that Names and Specs show the sorting.
  for (const char* name : {"write", "bash", "apply_patch"}) {
    ASSERT_TRUE(r.Register(std::make_shared<PlainTool>(name, std::string("does ") + name)));
  }
  EXPECT_THAT(r.Names(), testing::ElementsAre("apply_patch", "bash", "write"));
  auto specs = r.Specs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0], (types::ToolSpec{"apply_patch", "does apply_patch", R"({"type":"object"})"}));
  EXPECT_EQ(specs[2].name, "write");

  // "missing" is not registered, so the subset holds only "bash".
  Registry sub = r.Subset({"bash", "missing"});
  EXPECT_THAT(sub.Names(), testing::ElementsAre("bash"));
  EXPECT_EQ(sub.Get("bash"), r.Get("bash"));  // the same tool object
  // The subset is a registry of its own.
  ASSERT_TRUE(sub.Register(std::make_shared<PlainTool>("extra")));
  EXPECT_EQ(r.Get("extra"), nullptr);
}

TEST(RegistryTest, NullAndEmptyRegistriesAnswerNothing) {
  // The null and the empty registry give the same answers, except that a Subset of either is still
  // a non-null registry.
  for (const Registry& r : {Registry(), NewRegistry()}) {
    EXPECT_EQ(r.Get("read"), nullptr);
    EXPECT_TRUE(r.Names().empty());
    EXPECT_TRUE(r.Specs().empty());
    EXPECT_FALSE(r.RequiresConfirmation("read"));
    EXPECT_FALSE(r.Metadata("read"));
    EXPECT_FALSE(r.Assess("read", "{}"));
    EXPECT_TRUE(r.Subset({"read"}).Names().empty());
    EXPECT_FALSE(r.Subset({}).IsNull());
  }
}

TEST(RegistryTest, Metadata) {
  Registry r = NewRegistry();
  ASSERT_TRUE(r.Register(std::make_shared<PlainTool>("plain", "plain tool")));
  ASSERT_TRUE(r.Register(std::make_shared<MetaTool>(
      "meta", ToolMetadata{.permission_class = "network", .affects_paths = true})));
  ASSERT_TRUE(r.Register(std::make_shared<MetaTool>(
      "named", ToolMetadata{.name = "other", .description = "own words"})));

  // "plain" has no MetadataTool, so its metadata is only the name and description filled in by the
  // registry.
  EXPECT_EQ(*r.Metadata("plain"), (ToolMetadata{.name = "plain", .description = "plain tool"}));
  EXPECT_EQ(*r.Metadata("meta"), (ToolMetadata{.name = "meta",
                                               .description = "plain",
                                               .permission_class = "network",
                                               .affects_paths = true}));
  // Metadata that names itself "other" keeps that name instead of the registered one.
  EXPECT_EQ(*r.Metadata("named"), (ToolMetadata{.name = "other", .description = "own words"}));

  auto text = json::Encode(*r.Metadata("meta"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"name":"meta","description":"plain","permission_class":"network",)"
                   R"("affects_paths":true})");
  // Encoding empty metadata writes only name, so name is written even when empty while the other
  // keys shown are dropped.
  EXPECT_EQ(*json::Encode(ToolMetadata{}), R"({"name":""})");
}

TEST(RegistryTest, Assess) {
  Registry r = NewRegistry();
  auto only_reason =
      std::make_shared<ClassifyingTool>("cls", "", PermissionAssessment{.reason = "why"});
  ASSERT_TRUE(r.Register(only_reason));
  ASSERT_TRUE(r.Register(std::make_shared<ClassifyingTool>("edit", "read_workspace",
                                                           PermissionAssessment{.reason = "r"})));
  ASSERT_TRUE(r.Register(
      std::make_shared<ClassifyingTool>("keep", "",
                                        PermissionAssessment{.permission_class = "read_workspace",
                                                             .affected_paths = {"a"},
                                                             .confirm = true,
                                                             .summary = "own"})));
  ASSERT_TRUE(r.Register(std::make_shared<PlainTool>("bash")));
  ASSERT_TRUE(r.Register(std::make_shared<PlainTool>("mcp_x")));
  ASSERT_TRUE(r.Register(std::make_shared<ConfirmTool>("ask", true)));
  ASSERT_TRUE(r.Register(std::make_shared<ConfirmTool>("read", true)));
  ASSERT_TRUE(r.Register(
      std::make_shared<MetaTool>("grep", ToolMetadata{.permission_class = "shell_write"})));

  struct Case {
    std::string name;
    PermissionAssessment want;
  };
  // Traces of the non-classifier cases: "bash" has no class from metadata, takes shell_write from
  // the name table and needs confirmation from it. "mcp_x" gets no class at all and no
  // confirmation. "ask" gets no class, but its ConfirmationTool answers true. "grep" takes
  // shell_write from its metadata.
  const Case cases[] = {
      // A classifier answering only a reason: class from the table (none here), confirm from
      // the class, summary the name.
      {"cls", {.reason = "why", .summary = "cls"}},
      // The metadata class wins over the table, and its class needs no confirmation.
      {"edit", {.permission_class = "read_workspace", .reason = "r", .summary = "edit"}},
      // A classifier's confirmation is never turned off.
      {"keep",
       {.permission_class = "read_workspace",
        .affected_paths = {"a"},
        .confirm = true,
        .summary = "own"}},
      {"bash", {.permission_class = "shell_write", .confirm = true, .summary = "bash"}},
      {"mcp_x", {.summary = "mcp_x"}},
      {"ask", {.confirm = true, .summary = "ask"}},
      {"read", {.permission_class = "read_workspace", .confirm = true, .summary = "read"}},
      {"grep", {.permission_class = "shell_write", .confirm = true, .summary = "grep"}},
  };
  for (const auto& c : cases) {
    auto got = r.Assess(c.name, R"({"x":1})");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The arguments reach Classify unchanged.
  EXPECT_EQ(only_reason->last_args, R"({"x":1})");
  EXPECT_TRUE(r.RequiresConfirmation("ask"));
  EXPECT_TRUE(r.RequiresConfirmation("cls"));
  // "bash" needs confirmation in its assessment through its class, but RequiresConfirmation only
  // asks ConfirmationTool, which PlainTool lacks.
  EXPECT_FALSE(r.RequiresConfirmation("bash"));
  EXPECT_FALSE(r.RequiresConfirmation("missing"));
}

// The table matches whole names exactly and with case: "Read" and "mcp_read" get no class.
// "bash_output" gets a different class from "bash", so a shared prefix does not decide the class.
TEST(RegistryTest, DefaultPermissionClassForName) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  const Case cases[] = {
      {"read", "read_workspace"},
      {"daily_memory_consolidation_list", "read_workspace"},
      {"read_verify_artifact_excerpt", "read_workspace"},
      {"apply_patch", "write_workspace"},
      {"bash_output", "shell_read"},
      {"bash", "shell_write"},
      {"run_verify_case", "shell_write"},
      {"web_search", "network"},
      {"agent", "shared_state"},
      {"daily_memory_consolidation_reject", "shared_state"},
      {"render_ui", ""},
      {"todo_write", ""},
      {"create_verify_case", ""},
      {"mcp_read", ""},
      {"", ""},
      {"Read", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultPermissionClassForName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace orvello::tools
