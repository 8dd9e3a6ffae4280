#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/fake_http_server.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::app {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::TempFolder;

// The encoded length that libsodium reports includes a terminating NUL. Three bytes give 5, and
// the string ends up with 4 characters.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoded bytes are fewer than the base64 characters, so the text's length is a sufficient
  // buffer; it is cut to the real length afterwards.
  std::string out(text.size(), '\0');
  size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                    text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(length);
  return out;
}

// A minisign key pair made in the test, and signatures in minisign's file format.
struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Goes into both the public key and the signatures. As it is random, two SigningKey objects get
  // different ids, which is how a signature by another key can be told from a damaged one.
  std::string key_id;

  SigningKey() {
    // libsodium must be initialised before keys or random bytes are made. It returns 1 when that
    // was done already, so 0 and 1 both pass.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    key_id.resize(8);
    randombytes_buf(key_id.data(), key_id.size());
  }

  // The configuration value: base64 of the public key file.
  std::string public_key_setting() const {
    // The record is 2 + 8 + 32 = 42 bytes: algorithm, key id and key. It is encoded once as a line
    // of the key file, and the whole file is then encoded again for the setting.
    const std::string record =
        "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return base64("untrusted comment: minisign public key\n" + base64(record) + "\n");
  }

  // Returns the raw 64-byte Ed25519 signature of exactly these bytes; hashing first is up to
  // sign().
  std::string detached(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // The manifest's signature value: base64 of the signature file.
  std::string sign(std::string_view package, std::string_view trusted_comment,
                   bool prehashed = true) const {
    std::string signature;
    // In the prehashed form the signature covers a 64-byte BLAKE2b hash of the package, otherwise
    // the package itself. The tag "ED" or "Ed" below tells the reader which one to check.
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(package.data()),
                         package.size(), nullptr, 0);
      signature = detached(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
    } else {
      signature = detached(package);
    }
    // The second signature covers the first one together with the trusted comment. This ties the
    // version named in the comment to the package, so neither can be exchanged alone.
    const std::string global = detached(signature + std::string(trusted_comment));
    // The signature line holds 2 + 8 + 64 = 74 bytes, which is 100 characters of base64. The
    // trusted comment is written without its prefix being signed.
    const std::string file = "untrusted comment: signature from minisign secret key\n" +
                             base64((prehashed ? "ED" : "Ed") + key_id + signature) + "\n" +
                             "trusted comment: " + std::string(trusted_comment) + "\n" +
                             base64(global) + "\n";
    return base64(file);
  }
};

TEST(UpdaterSignature, AcceptsAPackageSignedForTheAnnouncedVersion) {
  SigningKey key;
  auto public_key = parse_minisign_public_key(key.public_key_setting());
  ASSERT_TRUE(public_key) << public_key.error();
  const std::string package = "the new program";
  // Both signature forms must pass. The version is the last of several tab-separated items, so it
  // has to be found among the others.
  for (bool prehashed : {true, false}) {
    auto verified = verify_update_package(
        package, key.sign(package, "timestamp:1700000000\tfile:tavolk\tversion:1.0.2", prehashed),
        *public_key, "1.0.2");
    EXPECT_TRUE(verified) << verified.error();
  }
}

// Each case breaks one thing and expects the message for it, so a refusal for the wrong reason
// fails as well.
TEST(UpdaterSignature, RefusesWhatTheKeyDidNotSignForThatVersion) {
  SigningKey key;
  SigningKey other;
  const MinisignPublicKey public_key = *parse_minisign_public_key(key.public_key_setting());
  const std::string package = "the new program";
  const std::string good = key.sign(package, "version:1.0.2");
  // A trusted comment changed after signing: the global signature no longer holds.
  std::string forged_file = unbase64(good);
  // Both texts are 13 characters long, so only the last digit changes and the file keeps its
  // layout. The two signatures stay as they were.
  forged_file.replace(forged_file.find("version:1.0.2"), 13, "version:1.0.3");

  struct Case {
    std::string name;
    std::string package;
    std::string signature;
    std::string announced;
    std::string message;
  };
  // The forged case announces 1.0.3, the same version as its changed comment, so a version check
  // alone would let it through. The case with the other key is signed correctly and names the
  // right version; only the key differs.
  const Case cases[] = {
      {"tampered package", package + "!", good, "1.0.2",
       "The update package's signature does not verify"},
      {"no version", package, key.sign(package, "timestamp:1700000000\tfile:tavolk"), "1.0.2",
       "The update package's signature does not name the version it was signed for"},
      {"empty version item", package, key.sign(package, "version:"), "1.0.2",
       "The update package's signature does not name the version it was signed for"},
      {"other version", package, key.sign(package, "version:1.0.3"), "1.0.2",
       "The update package was signed for version 1.0.3, not 1.0.2"},
      {"forged trusted comment", package, base64(forged_file), "1.0.3",
       "The update package's signature does not verify"},
      {"other key", package, other.sign(package, "version:1.0.2"), "1.0.2",
       "The update package was signed with another key"},
      {"not a signature", package, base64("hello"), "1.0.2",
       "The update package's signature is not a minisign signature"},
      {"not base64", package, "%%%", "1.0.2",
       "The update package's signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    auto verified = verify_update_package(c.package, c.signature, public_key, c.announced);
    // This has to stop the test on failure, because error() is read next and exists only for a
    // refused package.
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.message) << c.name;
  }
}

// The inputs are an empty setting, a key record of 2 bytes where a full one has 42, and a file
// with just a comment line.
TEST(UpdaterSignature, PublicKeySettingMustBeAMinisignKey) {
  EXPECT_FALSE(parse_minisign_public_key(""));
  EXPECT_FALSE(parse_minisign_public_key(base64("untrusted comment: x\n" + base64("Ed") + "\n")));
  EXPECT_FALSE(parse_minisign_public_key(base64("no comment\n")));
}

TEST(UpdaterManifest, PicksThisPlatformAndRequiresAVersionAndHttps) {
  // The Windows entry stands first, so taking the first platform instead of the matching one would
  // fail here.
  auto manifest = parse_release_manifest(
      R"({"version":"1.0.2","notes":"n","pub_date":"2025-01-01T00:00:00Z","platforms":{)"
      R"("windows-x86_64":{"url":"https://x/win","signature":"w"},)"
      R"("linux-x86_64":{"url":"https://x/linux","signature":"l"}}})");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->url, "https://x/linux");
  EXPECT_EQ(manifest->signature, "l");
  EXPECT_EQ(manifest->notes, "n");

  // A manifest may also carry url and signature at the top level, without a platform list.
  auto top = parse_release_manifest(R"({"version":"1.0.2","url":"https://x/p","signature":"s"})");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->url, "https://x/p");

  // The cases are a missing version, a version that is not a number, a plain HTTP address, a
  // platform list without this platform, and JSON that is not an object.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"url":"https://x/p","signature":"s"})", "The update feed announced no valid version"},
      {R"({"version":"one","url":"https://x/p","signature":"s"})",
       "The update feed announced no valid version"},
      {R"({"version":"1.0.2","url":"http://x/p","signature":"s"})",
       "The update package must be downloaded over HTTPS"},
      {R"({"version":"1.0.2","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})",
       "The update feed has no package for linux-x86_64"},
      {"[]", "The update feed did not answer with a release manifest"},
  };
  for (const auto& [text, message] : refused) {
    auto read = parse_release_manifest(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
}

// The updater against a local HTTPS feed.
class UpdaterFixture : public ::testing::Test {
 protected:
  // The certificates are written into the folder and then loaded by the server, so the three
  // members depend on being initialised in their declared order.
  UpdaterFixture()
      : certificates_(testing::make_test_certificates(folder_.path())),
        server_(certificates_, FakeHttpServer::Certificate::RightName) {
    // The handlers read the members when a request comes in, not when the route is set. A test can
    // therefore publish after construction, as long as it does so before the request.
    server_.route("GET", "/downloads/latest.json", [this](const testing::CapturedRequest&) {
      return FakeAnswer{200, {}, "application/json", manifest_};
    });
    server_.route("GET", "/tavolk", [this](const testing::CapturedRequest&) {
      return FakeAnswer{200, {}, "application/octet-stream", served_package_};
    });
    executable_ = folder_.path() / "bin" / "tavolk";
    // The stream below does not create folders, so the parent has to exist first. Being a
    // temporary, the stream is closed, and the text written, by the end of its statement.
    std::filesystem::create_directories(executable_.parent_path());
    std::ofstream(executable_) << "old program";
  }

  // Nothing here checks that the arguments fit together, so tests can serve a package whose
  // signature does not match. The package address points back to this server.
  void publish(const std::string& version, const std::string& package,
               const std::string& signature) {
    json::Object entry{{"url", server_.url("/tavolk")}, {"signature", signature}};
    json::Object platforms{{"linux-x86_64", json::Value(std::move(entry))}};
    manifest_ = json::write(json::Value(json::Object{{"version", version},
                                                     {"notes", "Fixes."},
                                                     {"pub_date", "2025-01-01T00:00:00Z"},
                                                     {"platforms", json::Value(platforms)}}));
    served_package_ = package;
  }

  // An empty feed selects the local one. The installed version is 1.0.1, so a published 1.0.2 is
  // newer. The test CA file goes along because the server's certificate is signed by that CA.
  Updater make(std::string feed = {}) {
    return Updater(UpdaterOptions{feed.empty() ? server_.url("/downloads/latest.json") : feed,
                                  key_.public_key_setting(), "1.0.1",
                                  certificates_.ca_file.string(), executable_});
  }

  // Declared first so that it exists before the certificates are written and is removed after the
  // members below are gone.
  TempFolder folder_;
  testing::TestCertificates certificates_;
  FakeHttpServer server_;
  SigningKey key_;
  std::string manifest_;
  std::string served_package_;
  std::filesystem::path executable_;
};

TEST_F(UpdaterFixture, ChecksDownloadsVerifiesAndInstalls) {
  const std::string package = "new program bytes";
  publish("1.0.2", package, key_.sign(package, "version:1.0.2"));
  Updater updater = make();
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  // The result has two levels: an error when the check failed, and an empty optional when there is
  // nothing newer. That is why the release is reached with two dereferences.
  ASSERT_TRUE(found->has_value());
  const json::Value& release = **found;
  EXPECT_EQ(release.find("version")->as_string(), "1.0.2");
  EXPECT_EQ(release.find("currentVersion")->as_string(), "1.0.1");
  EXPECT_EQ(release.find("body")->as_string(), "Fixes.");
  // This id links the steps: download and install take it to refer to the release that was found.
  const std::int64_t rid = release.find("rid")->as_number().as_signed();

  // The length may be unknown, hence the optional. The chunk callback receives sizes that are
  // added up, and both numbers must come to the package's 17 bytes.
  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  auto bytes = updater.download(
      rid, [&](std::optional<std::uint64_t> length) { announced = length; },
      [&](std::uint64_t chunk) { received += chunk; });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(announced, package.size());
  EXPECT_EQ(received, package.size());

  ASSERT_TRUE(updater.install(rid, *bytes));
  std::ifstream in(executable_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package);
  struct stat info {};
  ASSERT_EQ(::stat(executable_.c_str(), &info), 0);
  // The mask keeps the permission bits. The old file was created by a stream, without execute
  // permission, so 0755 must come from the installation.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // Closing gives up the downloaded bytes, so a second install with the same handle has to fail.
  EXPECT_TRUE(updater.close(*bytes));
  EXPECT_FALSE(updater.install(rid, *bytes));
}

TEST_F(UpdaterFixture, RefusesPackagesThatDoNotMatchTheirSignedVersion) {
  const std::string package = "new program bytes";
  const std::pair<std::string, std::string> served[] = {
      // tampered in transit
      {package + " and more", key_.sign(package, "version:1.0.2")},
      // signed without a version
      {package, key_.sign(package, "file:tavolk")},
      // signed for another version than the feed announces
      {package, key_.sign(package, "version:1.0.9")},
  };
  // The feed announces 1.0.2 each time, so the check succeeds and the refusal has to come from the
  // download. A new updater per case keeps the cases apart.
  for (const auto& [bytes, signature] : served) {
    publish("1.0.2", bytes, signature);
    Updater updater = make();
    auto found = updater.check();
    ASSERT_TRUE(found && found->has_value());
    const std::int64_t rid = (**found).find("rid")->as_number().as_signed();
    // Empty callbacks are accepted by a caller that does not follow the progress.
    auto downloaded = updater.download(rid, {}, {});
    EXPECT_FALSE(downloaded) << signature;
  }
  // The refused downloads must leave the installed program as it was.
  std::ifstream in(executable_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old program");
}

TEST_F(UpdaterFixture, NothingNewerAndNoFeed) {
  // The published version equals the installed one and is properly signed, so the empty answer
  // comes from the version comparison.
  publish("1.0.1", "same", key_.sign("same", "version:1.0.1"));
  Updater updater = make();
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(found->has_value());

  // Without a feed address the check gives an error with a fixed message, unlike the case above,
  // where having no update is a success.
  Updater without_feed(UpdaterOptions{"", "", "1.0.1", "", executable_});
  auto refused = without_feed.check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNoUpdateFeedMessage);
}

}  // namespace
}  // namespace tavolk::app
