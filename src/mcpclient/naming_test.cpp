/*
 * Pins the naming rules with tables: what sanitizeName keeps and collapses, how uniqueToolName
 * shortens, hashes and numbers names at and beyond 64 bytes, and which remote tools
 * isWriteRemoteTool counts as writes.
 */
#include "mcpclient/naming.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "config/config.h"
#include "mcpclient/remote_tool.h"

namespace orvello::mcpclient {
namespace {

TEST(SanitizeName, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"My Server", "my_server"},
      {"Get-Page", "get_page"},
      {"  get.page  ", "get_page"},
      {"__a__b__", "a_b"},
      {"a--__..b", "a_b"},
      {"Über Tool", "ber_tool"},  // letters outside ASCII count as punctuation
      {"数据-2", "2"},
      {"!!!", "tool"},
      {"", "tool"},
      {"ABC123", "abc123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeName(c.in), c.want);
  }
}

TEST(UniqueToolName, TakenNamesAndLengthLimit) {
  // 4 + 86 = 90 bytes, long enough that ShortenToolName must cut it.
  const std::string long90 = "mcp_" + std::string(86, 'x');  // 90 characters
  const std::string hash = Sha256Hex(long90).substr(0, 8);
  // 55 + 1 + 8 = 64 bytes, the limit exactly.
  const std::string short_form = long90.substr(0, 55) + "_" + hash;
  ASSERT_EQ(short_form.size(), 64u);

  struct Case {
    std::string name;
    std::set<std::string, std::less<>> taken;
    std::string want;
  } cases[] = {
      {"mcp_a_b", {}, "mcp_a_b"},
      {"", {}, "mcp_tool"},
      {"mcp_a_b", {"mcp_a_b"}, "mcp_a_b_2"},
      {"mcp_a_b", {"mcp_a_b", "mcp_a_b_2"}, "mcp_a_b_3"},
      // A long name keeps 55 bytes, "_" and 8 hex digits of the whole name's SHA-256.
      {long90, {}, short_form},
      // Taken: the base is cut further so that the suffix still fits 64 bytes.
      {long90, {short_form}, long90.substr(0, 53) + "_" + hash + "_2"},
      // A name of exactly 64 bytes fits; with a suffix it must be cut.
      {std::string(64, 'a'), {}, std::string(64, 'a')},
      {std::string(64, 'a'),
       {std::string(64, 'a')},
       std::string(53, 'a') + "_" + Sha256Hex(std::string(64, 'a')).substr(0, 8) + "_2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = uniqueToolName(c.name, c.taken);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kMaxToolNameBytes);
  }
}

// Both names run past 64 bytes and differ only after the cut, so the hash of the whole name alone
// must keep them apart.
TEST(UniqueToolName, LongNamesSharingTheirStartStayApart) {
  std::string a = "mcp_server_" + std::string(60, 'q') + "_alpha";
  std::string b = "mcp_server_" + std::string(60, 'q') + "_beta";
  std::string na = uniqueToolName(a, {});
  std::string nb = uniqueToolName(b, {na});
  EXPECT_NE(na, nb);
  EXPECT_EQ(nb.find("_2"), std::string::npos);  // told apart by the hash, not a suffix
}

// A name with a write verb anywhere counts as a write even beside a read verb, as in
// list_and_delete or fetch_and_add. A name with no read verb, an empty name and a missing ToolInfo
// all count as writes.
TEST(IsWriteRemoteTool, VerbTable) {
  config::MCPServerConfig cfg{.enabled = true, .transport = "streamable_http"};
  struct Case {
    std::string name;
    bool write;
  } cases[] = {
      {"create_page", true},   {"list_and_delete", true},
      {"page_list", false},    {"search", false},
      {"summarize", true},     {"getter", false},
      {"address_book", true},  {"Get_Page", false},
      {"page_update", true},   {"read_file", false},
      {"x_find_y", false},     {"unlisted", true},
      {"fetch_and_add", true}, {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolInfo info{.name = c.name};
    EXPECT_EQ(isWriteRemoteTool("srv", &info, cfg), c.write);
  }
  EXPECT_TRUE(isWriteRemoteTool("srv", nullptr, cfg));
}

// The read-only hint is honoured only for the built-in entry under the id "xmind" whose URL, once
// its padding is trimmed, is the first configured endpoint. A different id, URL or a non-built-in
// copy makes update_map a write again.
TEST(IsWriteRemoteTool, ReadOnlyHintOnlyForBuiltinXMindAtItsAddress) {
  ToolInfo update_map{.name = "update_map", .annotations = ToolAnnotations{.read_only_hint = true}};
  config::MCPServerConfig xmind{.enabled = true,
                                .display_name = "XMind",
                                .transport = "streamable_http",
                                .url = "  " + std::string(config::XMindMCPEndpointChina()) + " ",
                                .builtin = true};
  config::MCPServerConfig moved = xmind;
  moved.url = std::string(config::XMindMCPEndpointInternational());
  config::MCPServerConfig not_builtin = xmind;
  not_builtin.builtin = false;
  struct Case {
    std::string label;
    std::string id;
    config::MCPServerConfig cfg;
    bool write;
  } cases[] = {
      {"built-in xmind", "xmind", xmind, false},
      {"other server id", "mindmap", xmind, true},
      {"changed url", "xmind", moved, true},
      {"not built in", "xmind", not_builtin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(isWriteRemoteTool(c.id, &update_map, c.cfg), c.write);
  }
  // Without any hint, update_map is a write even on that built-in entry.
  ToolInfo no_hint{.name = "update_map"};
  EXPECT_TRUE(isWriteRemoteTool("xmind", &no_hint, xmind));
}

}  // namespace
}  // namespace orvello::mcpclient
