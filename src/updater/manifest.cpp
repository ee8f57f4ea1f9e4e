/*
 * Decodes a served update manifest, rebuilds from its fields the canonical JSON payload that the
 * signature covers, and checks an Ed25519 signature over that payload with OpenSSL.
 * VerifyUpdateManifest ties these together. It trims and base64-decodes the manifest's signature
 * and takes the public key from the environment or the build. It then rebuilds the payload from
 * the parsed record and passes all three to VerifyEd25519. The signature field itself is never
 * part of the payload, so it can sit anywhere in the served document.
 */
#include "updater/manifest.h"

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"

#ifndef ORVELLO_UPDATE_PUBLIC_KEY_DEFAULT
#define ORVELLO_UPDATE_PUBLIC_KEY_DEFAULT ""
#endif

namespace orvello::updater {

Result<UpdateManifest> ParseUpdateManifest(std::string_view text) {
  UpdateManifest m;
  auto st = json::DecodeObject(text, {}, [&m](json::ObjectReader& r) {
    r.Get("version", m.version);
    r.Get("notes", m.notes);
    r.Get("published_at", m.published_at);
    r.Get("downloads", m.downloads);
    r.Get("signature", m.signature);
    // assets is read by hand because each entry is an object of its own; a missing or null member
    // leaves the map empty rather than failing.
    const nlohmann::json* assets = r.Find("assets");
    if (assets == nullptr || assets->is_null()) return;
    if (!assets->is_object()) {
      r.SetError(Error("json: cannot unmarshal " + std::string(assets->type_name()) +
                       " into field assets of type map"));
      return;
    }
    for (const auto& [platform, value] : assets->items()) {
      // Each asset gets its own reader whose record name, such as "assets.linux-amd64", labels any
      // error it reports; the first failing entry stops the loop and its error becomes the
      // manifest's.
      json::ObjectReader ar(value, {.record = "assets." + platform});
      UpdateAsset a;
      ar.Get("url", a.url);
      ar.Get("sha256", a.sha256);
      if (!ar.ok()) {
        r.SetError(ar.status().error());
        return;
      }
      m.assets[platform] = std::move(a);
    }
  });
  if (!st) return Fail(st.error());
  return m;
}

// version is always written, even when empty. Iterating the std::map members writes keys in
// ascending byte order, which makes the payload independent of the key order of the served
// document.
std::string CanonicalUpdateManifestPayload(const UpdateManifest& m) {
  json::Writer w;
  w.BeginObject().Field("version", m.version);
  w.FieldOmitEmpty("notes", m.notes).FieldOmitEmpty("published_at", m.published_at);
  if (!m.downloads.empty()) w.Field("downloads", m.downloads);
  if (!m.assets.empty()) {
    w.Key("assets").BeginObject();
    for (const auto& [platform, a] : m.assets) {
      w.Key(platform).BeginObject().Field("url", a.url).Field("sha256", a.sha256).EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<std::string> UpdateManifestPublicKey(const Getenv& getenv) {
  std::string text(text::TrimSpace(getenv("ORVELLO_UPDATE_PUBLIC_KEY")));
  if (text.empty()) text = ORVELLO_UPDATE_PUBLIC_KEY_DEFAULT;
  auto key = Base64Decode(text);
  // A key that is not base64 and a key of any length other than 32 bytes get the same message.
  if (!key || key->size() != 32) return Fail("update manifest public key is invalid");
  return *key;
}

bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  // Checking lengths first keeps wrong-sized input away from OpenSSL, so a truncated signature
  // gives plain false.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL requires a null digest for Ed25519, which signs the message itself, and only supports
  // the one-shot EVP_DigestVerify below. The unique_ptr deleters free key and context on every
  // return.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Status VerifyUpdateManifest(const UpdateManifest& m, const Getenv& getenv) {
  // A signature of only white space counts as unsigned; checks run unsigned, then key, then
  // base64, then verification.
  const std::string_view sig_text = text::TrimSpace(m.signature);
  if (sig_text.empty()) return Fail("update manifest is unsigned");
  auto key = UpdateManifestPublicKey(getenv);
  if (!key) return Fail(key.error());
  // A signature that decodes to a length other than 64 bytes passes here and fails in
  // VerifyEd25519, so it is reported as a failed verification.
  auto sig = Base64Decode(sig_text);
  if (!sig) return Fail("update manifest signature is invalid");
  if (!VerifyEd25519(*key, CanonicalUpdateManifestPayload(m), *sig)) {
    return Fail("update manifest signature verification failed");
  }
  return Ok();
}

}  // namespace orvello::updater
