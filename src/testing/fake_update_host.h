// A fake update host for tests, on FakeServer: a signed manifest at /manifest.json naming a
// package served at /packages/<name>, signed with an Ed25519 key made when the host starts.
//
//   FakeUpdateHost host;
//   host.Publish({.version = "1.2.0", .platform = "linux-amd64", .package_name = "setup.sh",
//                 .package = bytes});
//   ... set ORVELLO_UPDATE_PUBLIC_KEY to host.PublicKeyBase64(), fetch host.ManifestURL() ...
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "testing/fake_server.h"

namespace orvello::testing {

struct PublishedUpdate {
  std::string version;
  std::string platform;
  std::string package_name;
  std::string package;  // the bytes served
  std::string notes;
  std::string published_at;
};

class FakeUpdateHost {
 public:
  FakeUpdateHost();
  ~FakeUpdateHost();
  FakeUpdateHost(const FakeUpdateHost&) = delete;
  FakeUpdateHost& operator=(const FakeUpdateHost&) = delete;

  // Standard base64 of the 32-byte public key.
  std::string PublicKeyBase64() const;
  // Standard base64 of the Ed25519 signature of message.
  std::string Sign(std::string_view message) const;

  // Serves the package and a manifest naming it (url and sha256) for the platform, signed over
  // its canonical payload. Returns the manifest text served.
  std::string Publish(const PublishedUpdate& update);
  // Serves text as the manifest, as it is.
  void ServeManifest(std::string text);

  std::string ManifestURL() const { return server_.URL("/manifest.json"); }
  FakeServer& Server() { return server_; }

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  FakeServer server_;
};

}  // namespace orvello::testing
