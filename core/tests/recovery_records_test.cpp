#include <gtest/gtest.h>

#include "tavolk/core/recovery_records.hpp"

namespace tavolk {
namespace {

// The record as its written form, or the display of the reader's refusal.
template <class T>
std::string outcome(const Result<T>& r, std::string (*write)(const T&)) {
  return r ? write(*r) : core_error_display(r.error());
}

std::string version(std::string_view text) {
  return outcome<ProfileVersion>(parse_profile_version(text), profile_version_json);
}
std::string journal(std::string_view text) {
  return outcome<Journal>(parse_journal(text), journal_json);
}
std::string pending(std::string_view text) {
  return outcome<Pending>(parse_pending_restore(text), pending_restore_json);
}
std::string manifest(std::string_view text) {
  return outcome<Manifest>(parse_manifest(text), manifest_json);
}
std::string receipt(std::string_view text) {
  return outcome<UiReceipt>(parse_interface_receipt(text), interface_receipt_json);
}

// How a fault of a record's file reads: it names that file.
std::string corrupt(std::string_view file) {
  return "corrupt " + std::string(file) + ": ";
}

Manifest sample_manifest() {
  return Manifest{
      1,
      "0b7e1c3a-5f4d-4e2b-9a8c-1d2e3f405162",
      1700000000123,
      std::nullopt,
      "1.0.1",
      BackupReason::BeforeRestore,
      {{"connections.json", 2, std::string(64, 'a')}, {"queries.json", 0, std::nullopt}}};
}

TEST(RecoveryRecords, WrittenForm) {
  EXPECT_EQ(interface_receipt_json(UiReceipt{1, "t"}),
            "{\n  \"format\": 1,\n  \"token\": \"t\"\n}");
  EXPECT_EQ(interface_state_json(WebviewState{}), "{\n  \"values\": {}\n}");
  EXPECT_EQ(profile_version_json(ProfileVersion{1, "1.0.1", "1.0.0-dev.1"}),
            "{\n  \"schema\": 1,\n  \"app_version\": \"1.0.1\",\n"
            "  \"minimum_reader\": \"1.0.0-dev.1\"\n}");
  EXPECT_EQ(pending_restore_json(
                Pending{1, "id", WebviewState{{{"b", "2"}, {"a", "\t/é"}}}, std::nullopt}),
            "{\n  \"format\": 1,\n  \"id\": \"id\",\n  \"before_ui\": {\n    \"values\": {\n"
            "      \"a\": \"\\t/é\",\n      \"b\": \"2\"\n    }\n  },\n"
            "  \"supersedes_journal\": null\n}");
  EXPECT_EQ(journal_json(Journal{1, "t", "a", "b", RestoreDirection::Rollback,
                                 RecoveryPhase::NativeApplied}),
            "{\n  \"format\": 1,\n  \"token\": \"t\",\n  \"target\": \"a\",\n"
            "  \"safety\": \"b\",\n  \"direction\": \"rollback\",\n"
            "  \"phase\": \"native_applied\"\n}");
  EXPECT_EQ(manifest_json(sample_manifest()),
            "{\n  \"format\": 1,\n  \"id\": \"0b7e1c3a-5f4d-4e2b-9a8c-1d2e3f405162\",\n"
            "  \"created_at\": 1700000000123,\n  \"source_version\": null,\n"
            "  \"created_with\": \"1.0.1\",\n  \"reason\": \"before_restore\",\n"
            "  \"files\": [\n    {\n      \"name\": \"connections.json\",\n"
            "      \"size\": 2,\n      \"sha256\": \"" +
                std::string(64, 'a') +
                "\"\n    },\n    {\n      \"name\": \"queries.json\",\n      \"size\": 0,\n"
                "      \"sha256\": null\n    }\n  ]\n}");
}

TEST(RecoveryRecords, EveryRecordReadsBackWhatWasWritten) {
  Manifest m = sample_manifest();
  m.source_version = "0.9.0";
  EXPECT_EQ(*parse_manifest(manifest_json(m)), m);
  Pending p{1, "x", WebviewState{{{"k", "v"}}}, std::string(64, 'f')};
  EXPECT_EQ(*parse_pending_restore(pending_restore_json(p)), p);
  Journal j{1, "t", "a", "b", RestoreDirection::Restore, RecoveryPhase::Applying};
  EXPECT_EQ(*parse_journal(journal_json(j)), j);
  ProfileVersion v{1, "1.0.1", std::nullopt};
  EXPECT_EQ(*parse_profile_version(profile_version_json(v)), v);
  EXPECT_EQ(*parse_interface_receipt(interface_receipt_json(UiReceipt{1, "t"})),
            (UiReceipt{1, "t"}));
}

TEST(RecoveryRecords, ArrayFormAndOptionalFields) {
  std::string v101 = profile_version_json(ProfileVersion{1, "1.0.1", std::nullopt});
  EXPECT_EQ(version(R"([1, "1.0.1"])"), v101);
  EXPECT_EQ(version(R"([1, "1.0.1", null])"), v101);
  EXPECT_EQ(version(R"({"app_version": "1.0.1", "schema": 1})"), v101);
  EXPECT_EQ(version(R"([1, "1.0.1", null, 4])"),
            corrupt("settings-state.json") + "trailing characters at line 1 column 20");
  EXPECT_EQ(version(R"([1])"),
            corrupt("settings-state.json") +
                "invalid length 1, expected struct ProfileVersion with 3 elements at line 1 "
                "column 3");

  EXPECT_EQ(receipt(R"([1, "t"])"), interface_receipt_json(UiReceipt{1, "t"}));
  EXPECT_EQ(receipt(R"([1])"),
            corrupt("webview-restore-receipt.json") +
                "invalid length 1, expected struct UiReceipt with 2 elements at line 1 column 3");
  EXPECT_EQ(pending(R"([1, "x", {"values": {}}])"),
            pending_restore_json(Pending{1, "x", {}, std::nullopt}));
  EXPECT_EQ(manifest(R"([1, "x", 5, null, "1.0.1", "manual"])"),
            corrupt("manifest.json") +
                "invalid length 6, expected struct Manifest with 7 elements at line 1 column 36");
  EXPECT_EQ(manifest(R"([1, "x", 5, "1.0.1", "manual", []])"),
            corrupt("manifest.json") + "expected value at line 1 column 32")
      << "source_version must be present in the array form";
  EXPECT_EQ(manifest(R"([1, "x", 5, null, "1.0.1", "manual", [["queries.json", 0]]])"),
            corrupt("manifest.json") +
                "invalid length 2, expected struct Entry with 3 elements at line 1 column 57");
  Manifest entry_without_digest =
      *parse_manifest(R"({"format":1,"id":"x","created_at":0,"created_with":"1","reason":"manual",
                          "files":[{"name":"known_hosts","size":0}]})");
  EXPECT_EQ(entry_without_digest.source_version, std::nullopt);
  EXPECT_EQ(entry_without_digest.files.at(0).sha256, std::nullopt);
}

TEST(RecoveryRecords, StrictReaderRefusals) {
  const std::string valid_journal =
      R"("token":"t","target":"a","safety":"b","direction":"restore","phase":"applying")";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"format":1,)" + valid_journal + R"(,"extra":0})",
       "unknown field `extra`, expected one of `format`, `token`, `target`, `safety`, "
       "`direction`, `phase` at line 1 column 98"},
      {R"({"format":1,"format":1,)" + valid_journal + "}",
       "duplicate field `format` at line 1 column 20"},
      {"{" + valid_journal + "}", "missing field `format` at line 1 column 80"},
      {R"({"token":"t","format":1})", "missing field `target` at line 1 column 24"},
      {R"({"format":1.0,)" + valid_journal + "}",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {R"({"format":-1,)" + valid_journal + "}",
       "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"format":4294967296,)" + valid_journal + "}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"format":"1",)" + valid_journal + "}",
       "invalid type: string \"1\", expected u32 at line 1 column 13"},
      {R"({"format":1,"token":"t","target":"a","safety":"b","direction":"Restore","phase":"applying"})",
       "unknown variant `Restore`, expected `restore` or `rollback` at line 1 column 71"},
      {R"({"format":1,"token":"t","target":"a","safety":"b","direction":{},"phase":"applying"})",
       "expected value at line 1 column 64"},
      {R"({"format":1,"token":"t","target":"a","safety":"b","direction":7,"phase":"applying"})",
       "expected value at line 1 column 63"},
      {"[]", "invalid length 0, expected struct Journal with 6 elements at line 1 column 2"},
      {"\"journal\"",
       "invalid type: string \"journal\", expected struct Journal at line 1 column 9"},
      {"{\"format\":1," + valid_journal + "} x", "trailing characters at line 1 column 93"},
      {"{\"format\":1," + valid_journal + "}{}", "trailing characters at line 1 column 92"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(journal(c.text), corrupt("settings-restore.json") + c.message) << c.text;
  // White space, a final line break included, may follow the record.
  EXPECT_TRUE(parse_journal("{\"format\":2," + valid_journal + "}\n \t\r\n"));
  EXPECT_EQ(parse_journal("{\"format\":2," + valid_journal + "}")->format, 2u);
}

TEST(RecoveryRecords, EnumerationForms) {
  auto reason = [](std::string_view spelling) {
    return manifest(R"({"format":1,"id":"x","created_at":0,"source_version":null,)"
                    R"("created_with":"1","reason":)" +
                    std::string(spelling) + R"(,"files":[]})");
  };
  EXPECT_NE(reason(R"({"before_restore":null})").find("\"reason\": \"before_restore\""),
            std::string::npos);
  EXPECT_NE(reason(R"("manual")").find("\"reason\": \"manual\""), std::string::npos);
  EXPECT_EQ(
      reason(R"({"before_restore":1})"),
      corrupt("manifest.json") + "invalid type: integer `1`, expected unit at line 1 column 105");
  EXPECT_EQ(reason("{}"), corrupt("manifest.json") + "expected value at line 1 column 88");
  EXPECT_EQ(reason(R"("Manual")"),
            corrupt("manifest.json") +
                "unknown variant `Manual`, expected one of `pre_upgrade`, `before_update`, "
                "`manual`, `before_restore` at line 1 column 94");
}

TEST(RecoveryRecords, InterfaceStateKeepsLastValueAndSortsKeys) {
  auto state = parse_interface_state(R"({"values":{"b":"1","a":"2","b":"3"}})");
  ASSERT_TRUE(state);
  EXPECT_EQ(interface_state_json(*state),
            "{\n  \"values\": {\n    \"a\": \"2\",\n    \"b\": \"3\"\n  }\n}");
  EXPECT_EQ(core_error_display(
                parse_pending_restore(R"({"format":1,"id":"x","before_ui":{"values":{},"x":1}})")
                    .error()),
            corrupt("settings-restore-pending.json") +
                "unknown field `x`, expected `values` at line 1 column 49");
}

}  // namespace
}  // namespace tavolk
