/*
 * Decides when a usage report is due, sends it in the background and keeps the user's choice in
 * step between memory and a small JSON file. The file's text goes through a strict reader, and
 * whatever that reader refuses counts as sharing off. `send_if_due` is the one place that starts a
 * report: it compares the file with memory, records the day on disk, then hands the body to a
 * detached thread. `set_enabled` makes or erases the choice, and the timer calls `send_if_due` in
 * a loop. Copies of a handle share one mutex for the choice in force and the latest report; their
 * fixed values are read without it.
 */
#include "telemetry.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tavolk/core/http_client.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/profile_files.hpp"

namespace tavolk::app {
namespace {

using json::FieldSpec;
using json::Presence;
using json::RecordSpec;
using json::Source;

// The position in this table is the index that `read_preferences` switches on, so a reordered or
// inserted entry needs the same change there.
constexpr FieldSpec kPreferenceFields[] = {
    {"enabled", Presence::Defaulted},
    {"installation_id", Presence::Defaulted},
    {"last_attempt_day", Presence::Defaulted},
};
constexpr RecordSpec kPreferenceSpec{"struct Preferences", kPreferenceFields,
                                     /*deny_unknown=*/true};

// The os text keeps at most this many characters of the release: enough for any real
// version number, and a bound on what a strange system can put into the report.
constexpr std::size_t kOsVersionLimit = 32;

// Answers to the report are dropped unread; this only bounds what arrives meanwhile.
constexpr std::uint64_t kReportAnswerLimit = 64 * 1024;

// A trust store other than the system's is only given by tests; its failures are never
// shown, as a failed report is not.
const tls::CaFileRules kReportTrustStoreRules{
    1 << 20,          false, "unreadable trust store: {}", "not a file", "too large", "invalid: {}",
    "no certificates"};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower_hex(char c) {
  return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::int64_t system_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole days since 1970 in UTC: 86,399 gives 0 and 86,400 gives 1. A time before 1970 gives 0,
// because the cast alone would wrap it to a huge day.
std::uint64_t day_of(std::int64_t seconds) {
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) / 86'400;
}

// The result lies in the same folder as `file`, which keeps the later rename within one file
// system. Switching sharing off uses the same name to clear a leftover.
std::filesystem::path temporary_path(const std::filesystem::path& file) {
  std::filesystem::path temp = file;
  temp.replace_extension("tmp");
  return temp;
}

// One report in flight: `cancellation` ends its transfer; `done` is for waiters.
struct ReportControl {
  // Cancelled without taking `mutex`, which guards only `done`.
  http::Cancellation cancellation;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

// Does not wait for the thread to end. The thread holds its own reference to the control object,
// so dropping this one is harmless; `wait_for_report` no longer sees the dropped report. Callers
// hold the shared mutex, since `task` is the shared slot.
void abort_report(std::shared_ptr<ReportControl>& task) {
  if (task) task->cancellation.cancel();
  task.reset();
}

// Replaces the content of `file` with "{}" (which reads as sharing off), never following a
// link at its name.
bool overwrite_with_empty_object(const std::filesystem::path& file) {
  const int fd =
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kProfileFileMode);
  if (fd < 0) return false;
  const bool written = ::write(fd, "{}", 2) == 2 && ::fsync(fd) == 0;
  // `close` stands first so that the descriptor is released even when the write failed.
  return ::close(fd) == 0 && written;
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------

json::Value telemetry_status_to_value(const TelemetryStatus& status) {
  json::Object object;
  object.set("enabled", status.enabled);
  object.set("available", status.available);
  object.set("app_version", status.app_version);
  object.set("os", status.os);
  object.set("architecture", status.architecture);
  return object;
}

std::string serialize_telemetry_report(const TelemetryReport& report) {
  json::Writer writer(json::Style::Compact);
  writer.begin_object();
  writer.member("installation_id", report.installation_id);
  writer.member("app_version", report.app_version);
  writer.member("os", report.os);
  writer.member("architecture", report.architecture);
  writer.end_object();
  return writer.take();
}

// Absent values are written as null rather than left out; `read_preferences` takes null back as
// absent, so a written record reads back equal.
std::string serialize_preferences(const Preferences& preferences) {
  json::Writer writer(json::Style::Compact);
  writer.begin_object();
  writer.key("enabled");
  writer.boolean(preferences.enabled);
  writer.key("installation_id");
  if (preferences.installation_id) {
    writer.string(*preferences.installation_id);
  } else {
    writer.null();
  }
  writer.key("last_attempt_day");
  if (preferences.last_attempt_day) {
    writer.unsigned_integer(*preferences.last_attempt_day);
  } else {
    writer.null();
  }
  writer.end_object();
  return writer.take();
}

// Strips the wrapping, collects the 32 digits, then sets the hyphens anew, so every accepted form
// ends as the same text and ids can be compared as plain strings.
std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
    // After the prefix only the hyphenated form is taken; 32 bare digits are refused here.
    if (text.size() != 36) return std::nullopt;
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at one of the four places and a hyphen anywhere else.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  std::string canonical;
  canonical.reserve(36);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (!is_hex(digits[i])) return std::nullopt;
    // These offsets count digits, not characters of the result: hyphens before digits 8, 12, 16
    // and 20 land at text positions 8, 13, 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) canonical.push_back('-');
    canonical.push_back(lower_hex(digits[i]));
  }
  return canonical;
}

std::optional<Preferences> read_preferences(std::string_view text) {
  // The file is one object; the record reader would also take the array form.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  auto read = json::read_document<Preferences>(text, [](Source& in) -> json::Read<Preferences> {
    Preferences p;
    TAVOLK_CHECK(in.record(kPreferenceSpec, [&](std::size_t i, Source& field) -> json::Read<void> {
      switch (i) {
        case 0: p.enabled = TAVOLK_TRY(field.boolean()); break;
        case 1:
          // A null leaves the optional empty; only another value is read as a string and must then
          // be a UUID.
          if (!TAVOLK_TRY(field.null())) {
            std::string id = TAVOLK_TRY(field.string());
            auto canonical = canonical_uuid(id);
            if (!canonical) return fail(json::custom_error("invalid UUID"));
            p.installation_id = std::move(*canonical);
          }
          break;
        case 2:
          if (!TAVOLK_TRY(field.null())) p.last_attempt_day = TAVOLK_TRY(field.u64());
          break;
      }
      return {};
    }));
    return p;
  });
  // The reason for a refusal is dropped here: callers only need to know that the text grants
  // nothing.
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string telemetry_os_text(std::string_view system, std::string_view release) {
  std::string version;
  for (char c : release) {
    // Stops at the first other character instead of skipping it: "6.8.0-45-generic" gives "6.8.0",
    // without the 45.
    if (version.size() == kOsVersionLimit || !((c >= '0' && c <= '9') || c == '.')) break;
    version.push_back(c);
  }
  // A text of dots alone finds no start and becomes empty, hence "unknown". The length limit was
  // applied before this trimming, so the result can be shorter than the limit.
  const std::size_t begin = version.find_first_not_of('.');
  version = begin == std::string::npos
                ? std::string()
                : version.substr(begin, version.find_last_not_of('.') - begin + 1);
  if (version.empty()) version = "unknown";
  return std::string(system) + " " + version;
}

std::string current_os_text() {
  struct utsname name {};
  // A failed call passes an empty release, which gives "Linux unknown".
  if (::uname(&name) != 0) return telemetry_os_text("Linux", "");
  return telemetry_os_text("Linux", name.release);
}

std::optional<std::string> accept_telemetry_endpoint(std::string_view address) {
  // https://host[:port]/v1/reports and nothing else: no user, password, query or fragment.
  // Parsed by hand so that no URL library's leniency widens the rule.
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = address.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  // Compares everything from the first slash on, so a query, a fragment, a trailing slash or a
  // deeper path all make the texts differ.
  if (slash == std::string_view::npos || rest.substr(slash) != kTelemetryReportPath) {
    return std::nullopt;
  }
  const std::string_view authority = rest.substr(0, slash);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address is handled apart because its own colons would otherwise be taken for the start
  // of a port. In "[::1]:8443" the host is "::1" and the port "8443".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      port = tail.substr(1);
      if (port.empty()) return std::nullopt;
    }
    for (char c : host) {
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    // Splits at the first colon; a second one ends up in the port text and fails the digit check
    // below.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    for (char c : host) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      if (!allowed) return std::nullopt;  // "@" (credentials), "?", "#", blanks, ...
    }
  }
  // Five digits at most keep the sum below at 99,999 or less, so it cannot overflow before the
  // range check. Without a port the loop does not run and the number stays 0.
  if (host.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (number > 65'535) return std::nullopt;
  return std::string(address);
}

Result<void> write_preferences_file(const std::filesystem::path& file,
                                    const Preferences& preferences) {
  const std::filesystem::path folder = file.parent_path();
  if (!folder.empty()) {
    // An error here needs no handling of its own: if the folder is still missing, opening the
    // temporary file fails and reports it.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  const std::filesystem::path temp = temporary_path(file);
  const std::string text = serialize_preferences(preferences);
  // Takes the error code as an argument because `unlink` may change errno before the error is
  // built.
  const auto failed = [&](int code) -> Result<void> {
    ::unlink(temp.c_str());
    return fail(IoError::from_errno(code));
  };
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kProfileFileMode);
  // Returns without `failed`, as this call has written nothing that would need removing.
  if (fd < 0) return fail(IoError::from_errno(errno));
  if (const int code = write_all(fd, text); code != 0) {
    ::close(fd);
    return failed(code);
  }
  if (::fsync(fd) != 0) {
    // Saved before `close`, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    return failed(code);
  }
  if (::close(fd) != 0) return failed(errno);
  // Comes last, after the flush: a reader of `file` finds either the old record or the whole new
  // one, never a half-written text.
  if (::rename(temp.c_str(), file.c_str()) != 0) return failed(errno);
  return {};
}

// ---- Telemetry ----------------------------------------------------------------------------

struct Telemetry::Fixed {
  std::filesystem::path file;
  std::string app_version;
  std::string os;
  std::string architecture;
  // Empty means that no report can start and sharing cannot be switched on.
  std::optional<std::string> endpoint;
  // Called by `send_if_due` with the shared mutex held, so a supplied clock must not call back
  // into the same Telemetry or it would deadlock.
  std::function<std::int64_t()> now_seconds;
  std::string ca_file;
  std::chrono::milliseconds report_timeout;
};

// The mutex is also held while the preference file is read, written or removed, so file and memory
// change as one step for other threads using these handles.
struct Telemetry::Shared {
  mutable std::mutex mutex;
  // Either the default (off, no id) or enabled with an id; each place that assigns it keeps to
  // this.
  Preferences preferences;                // in force
  // May have finished already; it stays until the next report replaces it or an abort clears it.
  std::shared_ptr<ReportControl> report;  // the report started last, if held
};

namespace {

// The preference a file grants at start: only an enabled one with a version-4 id counts.
Preferences preferences_at_start(const std::filesystem::path& file) {
  auto bytes = read_settings_file(file, kSettingsRecordLimit);
  if (!bytes || !*bytes) return {};
  auto read = read_preferences(**bytes);
  if (!read || !read->enabled || !read->installation_id) return {};
  // Position 14 is the version digit, after 8 digits, a hyphen, 4 digits and a hyphen. The index
  // is in range because the reader returns ids of 36 characters.
  if ((*read->installation_id)[14] != '4') return {};
  return *read;
}

std::shared_ptr<ReportControl> start_report(std::string endpoint, std::string body,
                                            std::string ca_file,
                                            std::chrono::milliseconds timeout) {
  auto control = std::make_shared<ReportControl>();
  // Everything the thread uses is captured by value, so it can outlive the Telemetry that started
  // it.
  std::thread([control, endpoint = std::move(endpoint), body = std::move(body),
               ca_file = std::move(ca_file), timeout] {
    // Whatever comes back (any status, a time-out, a TLS failure, an unreadable trust
    // store) is ignored.
    http::ClientOptions options;
    options.https_only = true;
    if (!ca_file.empty()) {
      auto roots = tls::load_ca_file(ca_file, kReportTrustStoreRules);
      if (roots) options.roots = std::move(*roots);
    }
    // When a trust store was named but did not load, nothing is sent, rather than falling back to
    // the system's store.
    const bool trusted = ca_file.empty() || options.roots.has_value();
    http::Request request;
    request.method = http::Request::Method::Post;
    request.url = endpoint;
    request.body = body;
    request.headers = {{"Content-Type", "application/json"},
                       {"User-Agent", std::string(kTelemetryUserAgent)}};
    request.total_timeout = timeout;
    request.keep_body = false;
    request.max_body_bytes = kReportAnswerLimit;
    request.cancellation = &control->cancellation;
    if (trusted) (void)http::HttpClient(std::move(options)).send(request);
    {
      // Reached even when nothing was sent, so waiters are released in every outcome of the
      // request.
      std::lock_guard lock(control->mutex);
      control->done = true;
    }
    control->finished.notify_all();
  }).detach();
  return control;
}

}  // namespace

Telemetry::Telemetry(TelemetryOptions options) : shared_(std::make_shared<Shared>()) {
  auto fixed = std::make_shared<Fixed>();
  fixed->file = std::move(options.file);
  fixed->app_version = std::move(options.app_version);
  fixed->os = options.os.empty() ? current_os_text() : std::move(options.os);
  fixed->architecture = std::string(kTelemetryArchitecture);
  fixed->endpoint = accept_telemetry_endpoint(options.endpoint);
  fixed->now_seconds =
      options.now_seconds ? std::move(options.now_seconds) : std::function(system_now_seconds);
  fixed->ca_file = std::move(options.ca_file);
  fixed->report_timeout = options.report_timeout;
  shared_->preferences = preferences_at_start(fixed->file);
  // From here on the values are reached only through a pointer to const, which is why the methods
  // read them without the mutex.
  fixed_ = std::move(fixed);
}

TelemetryStatus Telemetry::status_snapshot() const {
  TelemetryStatus status;
  {
    std::lock_guard lock(shared_->mutex);
    status.enabled = shared_->preferences.enabled;
  }
  status.available = fixed_->endpoint.has_value();
  status.app_version = fixed_->app_version;
  status.os = fixed_->os;
  status.architecture = fixed_->architecture;
  return status;
}

Preferences Telemetry::preferences() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->preferences;
}

void Telemetry::send_if_due() {
  if (!fixed_->endpoint) return;
  // Held until the method returns. Two threads therefore cannot both find the same day due, and
  // switching off cannot slip in between the check and the start.
  std::unique_lock lock(shared_->mutex);
  Preferences& in_force = shared_->preferences;
  if (in_force.enabled) {
    // The file is the user's record of the choice: if it was removed, switched off or
    // replaced behind our back, stop sharing rather than report under a stale choice.
    auto bytes = read_settings_file(fixed_->file, kSettingsRecordLimit);
    std::optional<Preferences> on_disk;
    if (bytes && *bytes) on_disk = read_preferences(**bytes);
    // Only the switch and the id must agree; a differing day in the file is no reason to stop.
    if (!on_disk || !on_disk->enabled || on_disk->installation_id != in_force.installation_id) {
      abort_report(shared_->report);
      in_force = Preferences{};
      return;
    }
  }
  const std::uint64_t today = day_of(fixed_->now_seconds());
  // With day 20,000 recorded, 20,000 is not due and 20,001 is. If the clock is set back to 19,999,
  // nothing is due until it has passed the recorded day.
  const bool due = in_force.enabled && in_force.installation_id &&
                   (!in_force.last_attempt_day || *in_force.last_attempt_day < today);
  if (!due) return;
  // Recorded first, so a report that fails or is cut short is not repeated today.
  in_force.last_attempt_day = today;
  // Without the day on disk a restart could report again today, so a failed save sends nothing.
  // Memory keeps the day, so this run does not try again before tomorrow.
  if (!write_preferences_file(fixed_->file, in_force)) return;
  // A slow earlier report is cancelled first, as only one control object is held.
  abort_report(shared_->report);
  TelemetryReport report{*in_force.installation_id, fixed_->app_version, fixed_->os,
                         fixed_->architecture};
  shared_->report = start_report(*fixed_->endpoint, serialize_telemetry_report(report),
                                 fixed_->ca_file, fixed_->report_timeout);
}

Expected<TelemetryStatus, std::string> Telemetry::set_enabled(bool enabled) {
  if (enabled) {
    {
      // This block ends before `send_if_due` is called, because that method locks the same
      // non-recursive mutex.
      std::lock_guard lock(shared_->mutex);
      if (!fixed_->endpoint) return fail(std::string(kTelemetryNoReceiverMessage));
      // When sharing is already on, the id and the recorded day stay, so a repeated call does not
      // cause a second report that day.
      if (!shared_->preferences.enabled) {
        Preferences fresh{true, new_uuid(), std::nullopt};
        // The file comes before memory: if saving fails, sharing stays off in both.
        if (!write_preferences_file(fixed_->file, fresh)) {
          return fail(std::string(kTelemetrySaveFailedMessage));
        }
        shared_->preferences = std::move(fresh);
      }
    }
    // A new id is reported at once.
    send_if_due();
    return status_snapshot();
  }
  bool removal_failed = false;
  {
    std::lock_guard lock(shared_->mutex);
    // The report is stopped and memory cleared before the files are touched, so sharing is off for
    // this run even if removal fails.
    abort_report(shared_->report);
    shared_->preferences = Preferences{};
    // The temporary file is included because a write cut short may have left one holding the id.
    for (const std::filesystem::path& file : {fixed_->file, temporary_path(fixed_->file)}) {
      // unlink removes a link itself and never what it points to.
      if (::unlink(file.c_str()) == 0 || errno == ENOENT) continue;
      // In a folder that forbids deletion the file itself may still be writable; emptying it then
      // makes the next start read sharing as off.
      if (!overwrite_with_empty_object(file)) removal_failed = true;
    }
  }
  if (removal_failed) return fail(std::string(kTelemetryRemoveFailedMessage));
  return status_snapshot();
}

void Telemetry::wait_for_report() const {
  std::shared_ptr<ReportControl> report;
  {
    std::lock_guard lock(shared_->mutex);
    // Copies the handle so that the shared mutex is free during the wait and other calls can go
    // on.
    report = shared_->report;
  }
  if (!report) return;
  std::unique_lock lock(report->mutex);
  report->finished.wait(lock, [&] { return report->done; });
}

// ---- Timer --------------------------------------------------------------------------------

struct TelemetryTimer::State {
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by `mutex`; set once, by the destructor.
  bool stop = false;
  std::thread thread;
};

TelemetryTimer::TelemetryTimer(Telemetry telemetry, std::chrono::milliseconds first_check,
                               std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()) {
  // A plain pointer is enough for the thread, since the destructor joins it before the state is
  // released. The Telemetry is a copy that shares its state with the caller's handle.
  state_->thread = std::thread([state = state_.get(), telemetry, first_check, interval]() mutable {
    std::chrono::milliseconds delay = first_check;
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        // True means stop was asked for; false means the delay has run out. The predicate also
        // absorbs spurious wake-ups.
        if (state->wake.wait_for(lock, delay, [&] { return state->stop; })) return;
      }
      // Runs without the timer's mutex, so the destructor can set `stop` meanwhile; the next wait
      // then returns at once.
      telemetry.send_if_due();
      delay = interval;
    }
  });
}

TelemetryTimer::~TelemetryTimer() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that the wake-up cannot fall between the thread's look at `stop` and
    // its going to sleep.
    state_->stop = true;
  }
  state_->wake.notify_all();
  // Waits for a check that is under way, but not for a report it started, which runs on its own
  // detached thread.
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tavolk::app
