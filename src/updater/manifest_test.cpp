/*
 * Tests the manifest code: RFC 8032 vectors against VerifyEd25519, the exact bytes of the
 * canonical payload, lenient parsing of served documents, and the full signature check. That last
 * test uses a fake update host, which signs payloads and supplies its public key through a fake
 * environment.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/hash.h"
#include "testing/fake_update_host.h"

namespace orvello::updater {
namespace {

// Turns hex into raw bytes two digits at a time; a trailing odd digit is dropped and an empty
// string gives an empty message.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Ed25519Test, VectorsOfRfc8032) {
  struct Case {
    const char* key;
    const char* message;
    const char* signature;
  };
  // Section 7.1, tests 1 to 3.
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
       "c6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // Each vector must verify, and each of three single changes must fail: one flipped bit in the
  // signature, one extra byte on the message, and a signature one byte short, which VerifyEd25519
  // rejects by length alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = Hex(c.key), msg = Hex(c.message), sig = Hex(c.signature);
    EXPECT_TRUE(VerifyEd25519(key, msg, sig));
    std::string bad = sig;
    bad[10] ^= 1;
    EXPECT_FALSE(VerifyEd25519(key, msg, bad));
    EXPECT_FALSE(VerifyEd25519(key, msg + "x", sig));
    EXPECT_FALSE(VerifyEd25519(key, msg, sig.substr(0, 63)));
  }
}

TEST(ManifestTest, CanonicalPayload) {
  UpdateManifest m;
  // The spaces stay in the expected payload: the canonical form copies fields verbatim and trims
  // nothing.
  m.version = " 1.2.0 ";
  m.published_at = "2026-12-01T00:00:00Z";
  m.downloads = {{"linux-amd64", "https://dl/x"}, {"darwin", "https://dl/<y>&"}};
  m.assets["linux-amd64"] = {"https://dl/x", ""};
  m.signature = "ignored";
  EXPECT_EQ(CanonicalUpdateManifestPayload(m),
            R"({"version":" 1.2.0 ","published_at":"2026-12-01T00:00:00Z","downloads":{"darwin":)"
            R"("https://dl/\u003cy\u003e\u0026","linux-amd64":"https://dl/x"},"assets":)"
            R"({"linux-amd64":{"url":"https://dl/x","sha256":""}}})");
  EXPECT_EQ(CanonicalUpdateManifestPayload(UpdateManifest{.version = "v\n\x01"}),
            R"({"version":"v\n\u0001"})");
}

TEST(ManifestTest, ParsesServedDocument) {
  // Unknown keys at both levels are ignored and a null downloads gives an empty map.
  auto m = ParseUpdateManifest(
      R"({"extra":1,"version":"2","assets":{"a":{"sha256":"s","url":"u","x":0}},"downloads":null})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->version, "2");
  EXPECT_EQ(m->assets.at("a").url, "u");
  EXPECT_EQ(m->assets.at("a").sha256, "s");
  EXPECT_TRUE(m->downloads.empty());
  // A number where a string belongs, at either level, and text that is not JSON each fail to
  // parse.
  EXPECT_FALSE(ParseUpdateManifest(R"({"version":3})").has_value());
  EXPECT_FALSE(ParseUpdateManifest(R"({"assets":{"a":{"url":5}}})").has_value());
  EXPECT_FALSE(ParseUpdateManifest("not json").has_value());
}

TEST(ManifestTest, VerifiesSignatureOverFieldsNotBytes) {
  testing::FakeUpdateHost host;
  const std::string key = host.PublicKeyBase64();
  // Padding the key with a space and a newline checks that UpdateManifestPublicKey trims it.
  std::map<std::string, std::string> env{{"ORVELLO_UPDATE_PUBLIC_KEY", " " + key + "\n"}};
  // Names missing from env read as empty, as an unset variable would.
  Getenv getenv = [&env](const char* name) { return env.contains(name) ? env[name] : ""; };

  UpdateManifest m{.version = "1.2.0", .notes = "fixes"};
  m.assets["linux-amd64"] = {"https://dl/a", std::string(64, 'a')};
  // The host signs the payload built from the record, not any served text.
  m.signature = host.Sign(CanonicalUpdateManifestPayload(m));

  // The served document may order keys and space them as it likes.
  const std::string served = "{\n \"assets\" : {\"linux-amd64\":{\"sha256\":\"" +
                             std::string(64, 'a') +
                             "\",\"url\":\"https://dl/a\"}},\"notes\":\"fixes\",\"signature\":\"" +
                             m.signature + "\",\"version\":\"1.2.0\",\"more\":[1]}";
  // The served text differs in key order, spacing and an extra "more" key, yet parses to the same
  // fields, so the signature still verifies.
  auto parsed = ParseUpdateManifest(served);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(VerifyUpdateManifest(*parsed, getenv).has_value());

  struct Case {
    std::string name;
    std::function<void(UpdateManifest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"changed value", [](UpdateManifest& x) { x.notes = "fixes!"; },
       "update manifest signature verification failed"},
      {"changed asset", [](UpdateManifest& x) { x.assets["linux-amd64"].url = "https://evil/a"; },
       "update manifest signature verification failed"},
      {"blank signature", [](UpdateManifest& x) { x.signature = " \t"; },
       "update manifest is unsigned"},
      {"not base64", [](UpdateManifest& x) { x.signature = "***"; },
       "update manifest signature is invalid"},
      {"short signature", [](UpdateManifest& x) { x.signature = x.signature.substr(0, 40); },
       "update manifest signature verification failed"},
      {"bad key", [&env](UpdateManifest&) { env["ORVELLO_UPDATE_PUBLIC_KEY"] = "AAAA"; },
       "update manifest public key is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is reset each round because the bad-key case rewrites env; each case also starts
    // from a fresh copy of the parsed manifest.
    env["ORVELLO_UPDATE_PUBLIC_KEY"] = key;
    UpdateManifest x = *parsed;
    c.change(x);
    auto st = VerifyUpdateManifest(x, getenv);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
  }

  // Without the variable the built-in key decides: it is valid, and not the host's.
  env.clear();
  auto builtin = UpdateManifestPublicKey(getenv);
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(builtin->size(), 32u);
  EXPECT_EQ(VerifyUpdateManifest(*parsed, getenv).error().Message(),
            "update manifest signature verification failed");
}

}  // namespace
}  // namespace orvello::updater
