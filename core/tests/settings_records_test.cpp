/*
 * Checks the JSON form of the settings records in both directions: what the readers accept or
 * refuse, with the exact wording and position of each error, and which bytes the writers produce.
 * read_state joins both directions by reading a text and writing the result back, so one string
 * comparison covers the parsed value and the failure alike. The other tests call one writer or one
 * reader directly.
 */
#include <gtest/gtest.h>

#include "tavolk/core/settings_records.hpp"

namespace tavolk {
namespace {

std::string read_state(std::string_view text) {
  auto state = json::read_document<WebviewState>(text, read_webview_state, json::kRecordDepth);
  if (!state) return state.error().to_string();
  json::Writer out(json::Style::Compact);
  write_webview_state(out, *state);
  return out.take();
}

// A repeated key keeps its last value and keys are written sorted, so b=2, a=1, b=3 comes back as
// a=1, b=3.
TEST(WebviewState, StrictReadingAndKeyOrder) {
  EXPECT_EQ(read_state(R"({"values":{"b":"2","a":"1","b":"3"}})"),
            R"({"values":{"a":"1","b":"3"}})");
  // The record may also come as an array with its single field in order; it is written back as an
  // object.
  EXPECT_EQ(read_state(R"([{"x":"y"}])"), R"({"values":{"x":"y"}})");
  EXPECT_EQ(read_state("[]"),
            "invalid length 0, expected struct WebviewState with 1 element at line 1 column 2");
  EXPECT_EQ(read_state(R"({"values":{},"extra":1})"),
            "unknown field `extra`, expected `values` at line 1 column 20");
  // Numbers are not turned into strings. Column 16 is the `1` itself, counted from 1.
  EXPECT_EQ(read_state(R"({"values":{"a":1}})"),
            "invalid type: integer `1`, expected a string at line 1 column 16");
  EXPECT_EQ(read_state(R"({"values":[]})"),
            "invalid type: sequence, expected a map at line 1 column 10");
  EXPECT_EQ(read_state("{}"), "missing field `values` at line 1 column 2");
}

TEST(WebviewState, PrettyFormOfEmptyState) {
  json::Writer out(json::Style::Pretty);
  write_webview_state(out, WebviewState{});
  EXPECT_EQ(out.text(), "{\n  \"values\": {}\n}");
}

TEST(SettingsAnswers, CompactForms) {
  json::Writer a;
  write_restored_interface(a, RestoredInterface{"t", WebviewState{{{"a", "1"}}}, false, true});
  EXPECT_EQ(
      a.text(),
      R"({"token":"t","values":{"values":{"a":"1"}},"rolled_back":false,"can_rollback":true})");

  json::Writer b;
  BackupSummary s{"id", 5, std::nullopt, BackupReason::Manual, 10, true};
  // A missing source_version is written as null and its key stays, so the object has the same keys
  // with or without a value.
  write_backup_status(b, BackupStatus{{s}, 2, true, false});
  EXPECT_EQ(
      b.text(),
      R"({"backups":[{"id":"id","created_at":5,"source_version":null,"reason":"manual","bytes":10,"compatible_0_5":true}],"unavailable":2,"pending":true,"can_cancel":false})");
}

// A value is read from a bare string or from an object whose one key is the spelling and whose
// content is null. Spellings are case-sensitive.
TEST(SettingsEnums, SpellingsAndObjectForm) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {R"("before_restore")", "before_restore"},
      {R"({"before_restore":null})", "before_restore"},
      {R"({"before_restore":1})", "invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({})", "expected value at line 1 column 2"},
      {R"("Manual")",
       "unknown variant `Manual`, expected one of `pre_upgrade`, `before_update`, `manual`, "
       "`before_restore` at line 1 column 8"},
      {"3", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = json::read_document<BackupReason>(c.text, read_backup_reason);
    EXPECT_EQ(r ? std::string(backup_reason_name(*r)) : r.error().to_string(), c.result) << c.text;
  }
  auto direction = json::read_document<RestoreDirection>(R"("Restore")", read_restore_direction);
  // Only the message is compared here, without the position that to_string adds. Two choices are
  // joined by "or", while four are listed after "one of".
  EXPECT_EQ(direction.error().message,
            "unknown variant `Restore`, expected `restore` or `rollback`");
}

}  // namespace
}  // namespace tavolk
