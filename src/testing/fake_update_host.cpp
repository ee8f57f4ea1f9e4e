/*
 * Makes a fresh Ed25519 key with OpenSSL for each host, then serves a package and a signed update
 * manifest on a FakeServer. Publish fills an UpdateManifest whose one platform entry points at the
 * package URL with its SHA-256, signs the canonical payload built from those fields, and serves
 * both the package and the manifest text. ServeManifest serves any text unchanged, so tests can
 * hand out altered or unsigned manifests.
 */
#include "testing/fake_update_host.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/hash.h"
#include "base/json.h"
#include "updater/manifest.h"

namespace orvello::testing {

// Owns the OpenSSL key and frees it with the host; the header only declares it, so users need no
// OpenSSL include.
struct FakeUpdateHost::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

FakeUpdateHost::FakeUpdateHost() : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // A host without a usable key cannot sign anything, so the program aborts.
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_->pkey) != 1) {
    std::fputs("fake update host: cannot make a key\n", stderr);
    std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
}

FakeUpdateHost::~FakeUpdateHost() { server_.Stop(); }

std::string FakeUpdateHost::PublicKeyBase64() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  // Ed25519 public keys are 32 bytes, the size of raw; len receives the size actually written.
  EVP_PKEY_get_raw_public_key(key_->pkey, raw, &len);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string FakeUpdateHost::Sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signatures are 64 bytes. The null digest passed to EVP_DigestSignInit is what Ed25519
  // requires, since it signs the message itself.
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    std::fputs("fake update host: cannot sign\n", stderr);
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

std::string FakeUpdateHost::Publish(const PublishedUpdate& update) {
  updater::UpdateManifest m;
  m.version = update.version;
  m.notes = update.notes;
  m.published_at = update.published_at;
  const std::string url = server_.URL("/packages/" + update.package_name);
  m.assets[update.platform] = {url, Sha256Hex(update.package)};
  m.downloads[update.platform] = url;
  m.signature = Sign(updater::CanonicalUpdateManifestPayload(m));

  // Served indented, with the signature first: the payload is rebuilt from the fields.
  json::Writer w;
  w.BeginObject().Field("signature", m.signature).Field("version", m.version);
  w.FieldOmitEmpty("notes", m.notes).FieldOmitEmpty("published_at", m.published_at);
  w.Field("downloads", m.downloads);
  w.Key("assets").BeginObject().Key(update.platform).BeginObject();
  w.Field("sha256", m.assets[update.platform].sha256).Field("url", url);
  w.EndObject().EndObject().EndObject();
  std::string text = *json::Indent(w.Take());
  // The package route is registered before the manifest, so any client that reads the manifest
  // finds the package already served.
  server_.Reply("GET", "/packages/" + update.package_name,
                FakeReply::Text(200, update.package, "application/octet-stream"));
  ServeManifest(text);
  return text;
}

void FakeUpdateHost::ServeManifest(std::string text) {
  server_.Reply("GET", "/manifest.json", FakeReply::Json(200, std::move(text)));
}

}  // namespace orvello::testing
