#include "tavolk/core/recovery_checks.hpp"

#include <algorithm>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/query_library.hpp"
#include "tavolk/core/semver.hpp"

namespace tavolk {

namespace {

constexpr std::string_view kInterfaceKeys[] = {"tavolk.settings", "tavolk.flavors",
                                               "tavolk.group-by"};
constexpr std::string_view kInterfaceKeyPrefixes[] = {"tavolk.console.draft.",
                                                      "tavolk.console.history."};

bool interface_key_accepted(std::string_view key) {
  if (key.size() > kInterfaceStateKeyLimit) return false;
  if (std::find(std::begin(kInterfaceKeys), std::end(kInterfaceKeys), key) !=
      std::end(kInterfaceKeys))
    return true;
  return std::any_of(std::begin(kInterfaceKeyPrefixes), std::end(kInterfaceKeyPrefixes),
                     [&](std::string_view prefix) { return key.starts_with(prefix); });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

CoreError invalid(std::string_view message) {
  return CoreError::invalid_input(std::string(message));
}

}  // namespace

Result<void> validate_interface_state(const WebviewState& state) {
  if (state.values.size() > kInterfaceStateEntryLimit)
    return fail(invalid(kTooManyInterfaceEntriesMessage));
  std::uint64_t total = 0;
  for (const auto& [key, value] : state.values) {
    if (!interface_key_accepted(key)) return fail(invalid(kUnsupportedInterfaceKeyMessage));
    total = saturating_add(total, saturating_add(key.size(), value.size()));
  }
  if (total > kInterfaceStateByteLimit) return fail(invalid(kInterfaceStateTooLargeMessage));
  return {};
}

Result<void> check_profile_version(std::string_view running_version, const ProfileVersion& saved) {
  std::optional<SemVer> app = parse_semver(saved.app_version);
  if (!app) return fail(invalid(kInvalidSavedVersionMessage));
  SemVer minimum = *app;
  if (saved.minimum_reader) {
    std::optional<SemVer> parsed = parse_semver(*saved.minimum_reader);
    if (!parsed) return fail(invalid(kInvalidMinimumReaderMessage));
    minimum = std::move(*parsed);
  }
  if (saved.schema != 1) return fail(invalid(kNewerSettingsMessage));
  if (compare_semver(minimum, *app) > 0) return fail(invalid(kNewerSettingsMessage));
  // The running version was checked when the profile was opened; one that does not parse
  // here can only come from a caller that skipped that, and must not let newer files through.
  std::optional<SemVer> running = parse_semver(running_version);
  if (!running || compare_semver(minimum, *running) > 0)
    return fail(invalid(kNewerSettingsMessage));
  return {};
}

Result<void> refuse_if_recovery_pending(const SettingsRecovery& recovery) {
  if (!recovery.initialized || recovery.profile.exists(kPendingRestoreFile) ||
      recovery.profile.exists(kJournalFile))
    return fail(invalid(kRecoveryPendingMessage));
  return {};
}

bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex);
  if (text.size() == 36) return is_hyphenated_uuid(text);
  if (text.size() == 38)
    return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
  if (text.size() == 45) return text.starts_with("urn:uuid:") && is_hyphenated_uuid(text.substr(9));
  return false;
}

Result<void> validate_journal(const Journal& journal) {
  if (journal.format != 1 || !is_uuid_text(journal.token))
    return fail(invalid(kUnsupportedJournalMessage));
  TAVOLK_CHECK(parse_backup_id(journal.target));
  return parse_backup_id(journal.safety);
}

Result<void> parse_backup_id(std::string_view text) {
  if (!is_lower_uuid(text)) return fail(invalid(kInvalidBackupIdMessage));
  return {};
}

Result<void> validate_profile_file(std::string_view running_version, std::string_view name,
                                   std::string_view bytes) {
  auto check = [&]() -> Result<void> {
    if (name == kQueriesFile) {
      json::Read<QueryLibrary> library = parse_query_library(bytes);
      if (!library) return fail(CoreError::corrupt(std::move(library).error()));
    } else if (name == kConnectionsFile) {
      json::Read<std::vector<ConnectionConfig>> list = read_connection_list(bytes);
      if (!list) return fail(CoreError::corrupt(std::move(list).error()));
    } else if (name == kInterfaceStateFile) {
      WebviewState state = TAVOLK_TRY(parse_interface_state(bytes));
      TAVOLK_CHECK(validate_interface_state(state));
    } else if (name == kProfileVersionFile) {
      ProfileVersion version = TAVOLK_TRY(parse_profile_version(bytes));
      TAVOLK_CHECK(check_profile_version(running_version, version));
    }
    return {};
  };
  Result<void> checked = check();
  if (!checked) return fail(std::move(checked).error().in_file(name));
  return {};
}

}  // namespace tavolk
