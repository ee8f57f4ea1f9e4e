// The signed update manifest: its record, the canonical payload that the signature covers and
// the Ed25519 check.
//
// The canonical payload is a compact JSON object with the keys version, notes, published_at,
// downloads and assets in this order (notes and published_at left out when empty, downloads
// and assets when they have no entries; map keys in ascending byte order; each asset exactly
// {"url","sha256"}), its strings escaped as base/json writes them. The signature therefore
// covers the fields, not the served bytes: white space, key order and extra keys of the served
// document do not matter.
//
// Errors of VerifyUpdateManifest, in the order checked:
//   "update manifest is unsigned"
//   "update manifest public key is invalid"
//   "update manifest signature is invalid"            (not standard base64)
//   "update manifest signature verification failed"   (wrong length included)
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/cache_dir.h"

namespace orvello::updater {

struct UpdateAsset {
  std::string url;
  std::string sha256;
};

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string published_at;
  std::map<std::string, std::string> downloads;
  std::map<std::string, UpdateAsset> assets;
  std::string signature;
};

// Reads a served manifest; keys other than the manifest's are ignored, a member of the wrong
// type is a decode error.
Result<UpdateManifest> ParseUpdateManifest(std::string_view text);

std::string CanonicalUpdateManifestPayload(const UpdateManifest& m);

// The 32-byte key: ORVELLO_UPDATE_PUBLIC_KEY (trimmed) when set, else the key built in at
// build time (standard base64).
Result<std::string> UpdateManifestPublicKey(const Getenv& getenv = ProcessGetenv);

Status VerifyUpdateManifest(const UpdateManifest& m, const Getenv& getenv = ProcessGetenv);

// Pure Ed25519 (RFC 8032, no pre-hash, no context) of message under a 32-byte public key.
bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature);

}  // namespace orvello::updater
