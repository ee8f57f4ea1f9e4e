/*
 * Table tests for the header parser and the 403 decision. Each parse case feeds one header value
 * and compares the scheme, token68 and parameters of every challenge in order. A second check
 * splits challenges across two values and tests Param's case-insensitive lookup. Malformed values
 * must fail with the common error prefix. The decision table covers scope errors, scheme order,
 * missing, broken and empty headers, other statuses and a null refusal.
 */
#include "mcpclient/www_authenticate.h"

#include <gtest/gtest.h>

namespace orvello::mcpclient {
namespace {

TEST(ParseWWWAuthenticate, Challenges) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Want {
    std::string scheme;
    std::string token68;
    Params params;
  };
  // The escaped-quote case also shows that empty list elements between challenges are skipped, and
  // "" and " , " yield no challenge at all.
  struct Case {
    std::string header;
    std::vector<Want> want;
  } cases[] = {
      {"Bearer", {{"Bearer", "", {}}}},
      {R"(Bearer realm="mcp", resource_metadata="http://h/.well-known/x")",
       {{"Bearer", "", {{"realm", "mcp"}, {"resource_metadata", "http://h/.well-known/x"}}}}},
      {R"(Basic realm="a b", Bearer error=insufficient_scope, scope="x y")",
       {{"Basic", "", {{"realm", "a b"}}},
        {"Bearer", "", {{"error", "insufficient_scope"}, {"scope", "x y"}}}}},
      {"Negotiate abc+/==, Bearer", {{"Negotiate", "abc+/==", {}}, {"Bearer", "", {}}}},
      {R"(Bearer realm="say \"hi\"" ,  , Basic)",
       {{"Bearer", "", {{"realm", "say \"hi\""}}}, {"Basic", "", {}}}},
      {"", {}},
      {" , ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = ParseWWWAuthenticate({c.header});
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].scheme, c.want[i].scheme);
      EXPECT_EQ((*got)[i].token68, c.want[i].token68);
      EXPECT_EQ((*got)[i].params, c.want[i].params);
    }
  }
  // Challenges from separate header values are appended to one list, so the second value's Bearer
  // is at index 1.
  auto two = ParseWWWAuthenticate({"Basic", R"(Bearer ERROR="x")"});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].Param("error"), "x");  // names match without regard to case
  EXPECT_EQ((*two)[1].Param("scope"), std::nullopt);
}

// Each header fails at a different step: an open quote, a missing parameter name, two parameters
// without a comma, a second bare token after a value, and a quote where the scheme should be.
TEST(ParseWWWAuthenticate, BrokenHeaders) {
  for (std::string header : {R"(Bearer realm="unterminated)", "Bearer =x", "Bearer a=b c=d",
                             "Bearer realm=x y", "\"Bearer\""}) {
    SCOPED_TRACE(header);
    auto got = ParseWWWAuthenticate({header});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("invalid WWW-Authenticate header: "));
  }
}

TEST(ShouldTreatForbiddenAsOAuthChallenge, Table) {
  // The "bearer first" row shows that scanning stops at the first Bearer challenge, so a later
  // Basic challenge's insufficient_scope is never seen.
  struct Case {
    std::string label;
    int status;
    std::vector<std::string> headers;
    bool want;
  } cases[] = {
      {"bearer insufficient_scope",
       403,
       {R"(Bearer error="insufficient_scope", scope="a")"},
       false},
      {"insufficient_scope in any case", 403, {"Bearer error=INSUFFICIENT_SCOPE"}, false},
      {"no header", 403, {}, true},
      {"basic, then bearer with insufficient_scope",
       403,
       {R"(Basic realm="x", Bearer error="insufficient_scope")"},
       false},
      {"bearer first, whatever follows",
       403,
       {R"(Bearer realm="x", Basic error="insufficient_scope")"},
       true},
      {"bearer with another error", 403, {R"(bearer error="invalid_token")"}, true},
      {"only basic", 403, {R"(Basic realm="x")"}, true},
      {"broken header", 403, {R"(Bearer realm="x)"}, true},
      {"empty header", 403, {""}, true},
      {"401 is no 403", 401, {"Bearer"}, false},
      {"500", 500, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Refusal r{.status = c.status};
    for (const std::string& h : c.headers) r.headers.Add("WWW-Authenticate", h);
    EXPECT_EQ(shouldTreatForbiddenAsOAuthChallenge(&r), c.want);
  }
  // A null refusal answers false before any header is read.
  EXPECT_FALSE(shouldTreatForbiddenAsOAuthChallenge(nullptr));
}

}  // namespace
}  // namespace orvello::mcpclient
