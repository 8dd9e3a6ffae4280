// Telemetry: at most one small usage report a UTC day, sent while the user allows it.
//
// The user's choice lives in the profile file telemetry.json (compact JSON written by its
// own writer through telemetry.tmp): {"enabled":…,"installation_id":…,"last_attempt_day":…}.
// Switching sharing on makes a new random installation id and reports at once; switching
// it off stops a report in flight and deletes the file. A timer checks 15 seconds after
// start and then hourly; a report is due when sharing is on and no report was started
// today (the day is recorded before the report is sent, so a failed report is not repeated
// that day). The report is one HTTPS POST of {installation_id, app_version, os,
// architecture} with the user agent "Tavolk-Varnel", no redirects, a 5-second limit; its
// answer is ignored.
//
// Nothing is sent unless the build carries a report address that passes the endpoint rule
// (https, a host, no credentials, query or fragment, path exactly "/v1/reports"); the
// ordinary build carries none, and the status then says "available": false.
//
// Thread safety: a Telemetry is a cheap handle; copies share one state behind one mutex,
// and every operation may run on any thread. The mutex is never held across the network
// request, which runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::app {

inline constexpr std::string_view kTelemetryFileName = "telemetry.json";
inline constexpr std::string_view kTelemetryUserAgent = "Tavolk-Varnel";
inline constexpr std::string_view kTelemetryArchitecture = "x86_64";
inline constexpr std::string_view kTelemetryReportPath = "/v1/reports";
// The report must not hold anything up for long; its answer is not even read.
inline constexpr std::chrono::milliseconds kTelemetryReportTimeout{5'000};
inline constexpr std::chrono::milliseconds kTelemetryFirstCheck{15'000};
inline constexpr std::chrono::milliseconds kTelemetryCheckInterval{3'600'000};

inline constexpr std::string_view kTelemetryNoReceiverMessage =
    "This build has no telemetry receiver configured.";
inline constexpr std::string_view kTelemetrySaveFailedMessage =
    "Could not save the privacy preference. Nothing was sent.";
inline constexpr std::string_view kTelemetryRemoveFailedMessage =
    "Sharing stopped, but its saved preference could not be removed. Check access to "
    "Tavolk's configuration folder before restarting.";

// The preference: in telemetry.json and in force in memory.
struct Preferences {
  bool enabled = false;
  std::optional<std::string> installation_id;  // lower-case hyphenated UUID
  std::optional<std::uint64_t> last_attempt_day;

  bool operator==(const Preferences&) const = default;
};

struct TelemetryStatus {
  bool enabled = false;
  bool available = false;
  std::string app_version;
  std::string os;
  std::string architecture;

  bool operator==(const TelemetryStatus&) const = default;
};

// {"enabled","available","app_version","os","architecture"} in this order.
json::Value telemetry_status_to_value(const TelemetryStatus& status);

struct TelemetryReport {
  std::string installation_id;
  std::string app_version;
  std::string os;
  std::string architecture;
};

// The report body: compact JSON, keys installation_id, app_version, os, architecture.
std::string serialize_telemetry_report(const TelemetryReport& report);

// The file form: compact, keys in field order, absent values as null.
std::string serialize_preferences(const Preferences& preferences);

// The strict reader of telemetry.json: one object, only the three keys, each at most once,
// "enabled" a boolean, "installation_id" a UUID text (hyphenated or not, in braces, or a
// "urn:uuid:" name; any case) or null, "last_attempt_day" a non-negative integer or null; a
// missing key takes its default. nullopt for anything else. The id comes back canonical.
std::optional<Preferences> read_preferences(std::string_view text);

// A UUID text in one of the forms above as 36 lower-case hyphenated characters.
std::optional<std::string> canonical_uuid(std::string_view text);

// The report's os text: `system`, a blank, then the leading digits and dots of `release`
// (at most 32 characters, dots trimmed from both ends), or "unknown" when none remain.
std::string telemetry_os_text(std::string_view system, std::string_view release);

// "Linux" and the running kernel's release, by the rule above.
std::string current_os_text();

// The endpoint when `address` passes the endpoint rule, else nullopt.
std::optional<std::string> accept_telemetry_endpoint(std::string_view address);

// Writes telemetry.json through telemetry.tmp beside it: creates the folder, writes and
// flushes the temporary file, renames it over the target; on failure removes the
// temporary file and returns the first error.
Result<void> write_preferences_file(const std::filesystem::path& file,
                                    const Preferences& preferences);

struct TelemetryOptions {
  std::filesystem::path file;  // telemetry.json in the profile folder
  std::string app_version;
  std::string endpoint;  // the build's report address, before the endpoint rule
  std::string os;        // empty: current_os_text()
  // Unix seconds of the wall clock (negative before 1970).
  std::function<std::int64_t()> now_seconds;
  std::string ca_file;  // trust store of the report: empty = the system's
  std::chrono::milliseconds report_timeout = kTelemetryReportTimeout;
};

class Telemetry {
 public:
  // Reads telemetry.json and works out the texts and the endpoint. Never fails: an
  // unusable file means sharing off, and the file is not changed.
  explicit Telemetry(TelemetryOptions options);

  // The status both telemetry commands answer.
  TelemetryStatus status_snapshot() const;

  // Switches sharing on (new id, report at once) or off (report stopped, file deleted).
  // Fails with one of the three message texts above.
  Expected<TelemetryStatus, std::string> set_enabled(bool enabled);

  // Reports when a report is due (see the header comment); a telemetry.json that no longer
  // matches the preference in force switches sharing off in memory instead.
  void send_if_due();

  // Waits until the report task started last (if any) has ended. For tests and benchmarks.
  void wait_for_report() const;

  // The preference in force.
  Preferences preferences() const;

 private:
  struct Shared;
  struct Fixed;
  std::shared_ptr<const Fixed> fixed_;
  std::shared_ptr<Shared> shared_;
};

// The timer task: the first check after `first_check`, then one every `interval`, each
// delay counted from the end of the previous check. Runs until destroyed (in the program:
// until the process ends).
class TelemetryTimer {
 public:
  TelemetryTimer(Telemetry telemetry, std::chrono::milliseconds first_check = kTelemetryFirstCheck,
                 std::chrono::milliseconds interval = kTelemetryCheckInterval);
  ~TelemetryTimer();
  TelemetryTimer(const TelemetryTimer&) = delete;
  TelemetryTimer& operator=(const TelemetryTimer&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavolk::app
