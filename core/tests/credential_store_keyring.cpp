// CredentialStore against a real Secret Service. Run by run_with_keyring.sh inside a
// private D-Bus session with an unlocked gnome-keyring and a throw-away HOME.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavolk/core/secrets.hpp"

namespace tavolk {
namespace {

const std::string kService = "dev.tavolk.keyring-test";

// The attributes our store files a secret under, matched whatever the schema's name.
const SecretSchema* any_schema() {
  static const SecretSchema schema = {"dev.tavolk.keyring-test.reader",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no D-Bus session: run through run_with_keyring.sh";
    }
  }
  CredentialStore store{kService};
};

TEST_F(Keyring, SecretsRoundTripByteForByte) {
  const std::string texts[] = {
      "pw",
      "  spaces at both ends  ",
      "\U0001F511 outside the BMP, é inside",
      std::string("a NUL\0inside", 12),
      std::string(1280, 'x'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    ASSERT_TRUE(store.set("c1", text));
    Result<std::optional<std::string>> got = store.get("c1");
    ASSERT_TRUE(got) << core_error_display(got.error());
    EXPECT_EQ(*got, text);
  }
  ASSERT_TRUE(store.delete_secret("c1"));
  EXPECT_EQ(store.get("c1").value(), std::nullopt);
  EXPECT_TRUE(store.delete_secret("c1"));  // nothing there: still success
  EXPECT_EQ(store.get("never-stored").value(), std::nullopt);

  Result<void> too_long = store.set("c1", std::string(1281, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
}

TEST_F(Keyring, EachSecretIsOneLabelledItemUnderServiceAndKey) {
  ASSERT_TRUE(store.set("c2/ssh", "passphrase"));
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(any_schema(), nullptr, &error, "service",
                                             kService.c_str(), "key", "c2/ssh", nullptr);
  ASSERT_EQ(error, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "passphrase");
  secret_password_free(found);

  GHashTable* attributes =
      secret_attributes_build(any_schema(), "service", kService.c_str(), "key", "c2/ssh", nullptr);
  GList* items = secret_service_search_sync(nullptr, any_schema(), attributes, SECRET_SEARCH_ALL,
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  ASSERT_EQ(error, nullptr);
  ASSERT_EQ(g_list_length(items), 1u);  // a second set replaces, never duplicates
  gchar* label = secret_item_get_label(SECRET_ITEM(items->data));
  EXPECT_STREQ(label, ("c2/ssh." + kService).c_str());
  g_free(label);
  g_list_free_full(items, g_object_unref);

  // Another service's store does not see it.
  CredentialStore other(kService + ".other");
  EXPECT_EQ(other.get("c2/ssh").value(), std::nullopt);
}

TEST_F(Keyring, ASecretThatIsNotUtf8IsRefused) {
  // Written by another program under our attributes.
  SecretValue* value = secret_value_new("\xff\xfe", 2, "application/octet-stream");
  GError* error = nullptr;
  SecretSchema* schema = secret_schema_new(kService.c_str(), SECRET_SCHEMA_NONE, "service",
                                           SECRET_SCHEMA_ATTRIBUTE_STRING, "key",
                                           SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  secret_password_store_binary_sync(schema, SECRET_COLLECTION_DEFAULT, "foreign", value, nullptr,
                                    &error, "service", kService.c_str(), "key", "foreign", nullptr);
  secret_value_unref(value);
  secret_schema_unref(schema);
  ASSERT_EQ(error, nullptr);

  Result<std::optional<std::string>> got = store.get("foreign");
  ASSERT_FALSE(got);
  EXPECT_EQ(core_error_display(got.error()), "secret storage: Data is not UTF-8 encoded");
  EXPECT_TRUE(store.delete_secret("foreign"));
}

TEST_F(Keyring, CallsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "thread-" + std::to_string(t);
      const std::string secret = "secret of " + key;
      if (!store.set(key, secret)) return;
      Result<std::optional<std::string>> got = store.get(key);
      if (!got || *got != secret) return;
      if (!store.delete_secret(key)) return;
      ok[t] = 1;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
}

TEST_F(Keyring, ASentinelNeverAppearsInFilesOrOnStderr) {
  const std::string sentinel = "Keyring-Sentinel-8d41e0";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store.set("c3", sentinel));
  ASSERT_EQ(store.get("c3").value(), sentinel);
  ASSERT_TRUE(store.set(ssh_secret_key("c3"), sentinel));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderr_text.find(sentinel), std::string::npos);

  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str().find(sentinel), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0u);  // the keyring file is there, and holds the secret only encrypted
  EXPECT_TRUE(store.delete_secret("c3"));
  EXPECT_TRUE(store.delete_secret(ssh_secret_key("c3")));
}

}  // namespace
}  // namespace tavolk
