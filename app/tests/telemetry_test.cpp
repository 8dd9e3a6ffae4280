/*
 * Tests usage reporting from its text records up to a real send over TLS. The fixture joins a
 * temporary profile, a local server that records requests, and a clock that tests move, so a day
 * passes by adding kDay to now_. Telemetry keeps its preferences both in memory and in
 * telemetry.json, and several tests change one behind the other's back. A send may still be
 * running when the call that started it returns, so tests call wait_for_report() before they count
 * the requests it should have made.
 */
#include "telemetry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tavolk/core/http_client.hpp"
#include "tavolk/testing/fake_http_server.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::app {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::TempFolder;
using testing::TestCertificates;

// Seconds in a day. Unix time divided by this gives the UTC day number stored as last_attempt_day.
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kToday = 20'000;  // a UTC day number in 2024

// A missing file reads as empty text, since a stream that failed to open yields no characters.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The folder must exist already, because ofstream creates none. The
// temporary stream closes at the end of the statement, so the next read sees the full text.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(TelemetryRecords, PreferencesAreWrittenCompactInFieldOrder) {
  // Unset fields are written as null rather than left out, so the keys and their order stay the
  // same in both states.
  EXPECT_EQ(serialize_preferences({}),
            R"({"enabled":false,"installation_id":null,"last_attempt_day":null})");
  EXPECT_EQ(serialize_preferences({true, "0f8fad5b-d9cb-469f-a165-70867728950e", 19'999}),
            R"({"enabled":true,"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("last_attempt_day":19999})");
}

TEST(TelemetryRecords, StrictReaderAcceptsOnlyTheFileForm) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string text;
    // Empty when the text is refused; a refusal covers the whole text, and no field of it is kept.
    std::optional<Preferences> expected;
  };
  // Missing keys keep their defaults, so {} reads as switched off with no id. An id in upper case
  // without hyphens, in braces or with the urn prefix comes out in the lower-case hyphenated form.
  // null is accepted for the id and the day, but not for enabled.
  const Case cases[] = {
      {"{}", Preferences{}},
      {" \n{\"enabled\":true}\n ", Preferences{true, std::nullopt, std::nullopt}},
      {R"({"enabled":true,"installation_id":")" + id + R"(","last_attempt_day":3})",
       Preferences{true, id, 3}},
      {R"({"installation_id":"0F8FAD5BD9CB469FA16570867728950E"})", Preferences{false, id, {}}},
      {R"({"installation_id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})",
       Preferences{false, id, {}}},
      {R"({"installation_id":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})",
       Preferences{false, id, {}}},
      {R"({"enabled":true,"installation_id":null,"last_attempt_day":null})",
       Preferences{true, std::nullopt, std::nullopt}},
      // Refused: unknown, repeated or mistyped keys, other top levels, trailing text.
      {R"({"enabled":true,"extra":1})", std::nullopt},
      {R"({"enabled":true,"enabled":false})", std::nullopt},
      {R"({"enabled":null})", std::nullopt},
      {R"({"enabled":"true"})", std::nullopt},
      {R"({"last_attempt_day":-1})", std::nullopt},
      {R"({"last_attempt_day":1.5})", std::nullopt},
      {R"({"installation_id":"not-a-uuid"})", std::nullopt},
      {R"({"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950"})", std::nullopt},
      {"[true,null,null]", std::nullopt},
      {"{} {}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_preferences(c.text), c.expected) << c.text;
  }
}

TEST(TelemetryRecords, ReportBodyIsExact) {
  EXPECT_EQ(serialize_telemetry_report(
                {"0f8fad5b-d9cb-469f-a165-70867728950e", "1.0.1", "Linux 6.1.0", "x86_64"}),
            R"({"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e","app_version":"1.0.1",)"
            R"("os":"Linux 6.1.0","architecture":"x86_64"})");
}

TEST(TelemetryRecords, OsTextKeepsTheLeadingVersionDigits) {
  // Only the leading run of digits and dots counts, at most 32 characters of it, without dots at
  // its ends. Trailing dots go after the cut: 31 ones followed by .5 make 33 characters, the cut
  // leaves 31 ones and a dot, and the dot is then dropped. If nothing remains, the version is
  // unknown.
  const std::pair<std::string, std::string> cases[] = {
      {"6.1.0-18-amd64", "Linux 6.1.0"},
      {"6.8.0", "Linux 6.8.0"},
      {".5.10.", "Linux 5.10"},
      {"generic", "Linux unknown"},
      {"", "Linux unknown"},
      {"...", "Linux unknown"},
      {std::string(40, '1'), "Linux " + std::string(32, '1')},
      {std::string(31, '1') + ".5", "Linux " + std::string(31, '1')},
  };
  for (const auto& [release, expected] : cases) {
    EXPECT_EQ(telemetry_os_text("Linux", release), expected) << release;
  }
  const std::string current = current_os_text();
  // The release depends on the machine running the test, so only the prefix can be checked.
  EXPECT_TRUE(current.starts_with("Linux ")) << current;
}

TEST(TelemetryRecords, EndpointRule) {
  // The scheme must be lower-case https and the path exactly /v1/reports, with no user, query or
  // fragment. The host may not be empty, though a bracketed IPv6 address is fine. A colon needs a
  // port after it, and 99999 is above 65535, the highest there is.
  const std::pair<std::string, bool> cases[] = {
      {"https://telemetry.example.com/v1/reports", true},
      {"https://127.0.0.1:8443/v1/reports", true},
      {"https://[::1]:8443/v1/reports", true},
      {"", false},
      {"http://telemetry.example.com/v1/reports", false},
      {"https://telemetry.example.com/v1/reports/", false},
      {"https://telemetry.example.com/v1/report", false},
      {"https://telemetry.example.com/v1/reports?x=1", false},
      {"https://telemetry.example.com/v1/reports#top", false},
      {"https://user@telemetry.example.com/v1/reports", false},
      {"https://user:pw@telemetry.example.com/v1/reports", false},
      {"https:///v1/reports", false},
      {"https://host:99999/v1/reports", false},
      {"https://host:/v1/reports", false},
      {"HTTPS://host/v1/reports", false},
  };
  for (const auto& [address, accepted] : cases) {
    EXPECT_EQ(accept_telemetry_endpoint(address).has_value(), accepted) << address;
  }
}

// A telemetry state over a temporary profile, with a clock the test moves.
class TelemetryFixture : public ::testing::Test {
 protected:
  TelemetryFixture()
      : certificates_(testing::make_test_certificates(folder_.path())),
        server_(certificates_, FakeHttpServer::Certificate::RightName) {
    server_.route("POST", "/v1/reports", FakeAnswer{204});
    // A client that followed the Location would cause a second request, which the redirect test
    // would count.
    server_.route("POST", "/v1/moved", FakeAnswer{302, {{"Location", "/v1/elsewhere"}}});
    server_.route("POST", "/v1/elsewhere", FakeAnswer{204});
  }

  // Each call builds a new instance over the same file, clock and server, which is how tests
  // imitate a restart of the program.
  Telemetry make(std::string endpoint) {
    TelemetryOptions options;
    options.file = file();
    options.app_version = "1.0.1";
    options.endpoint = std::move(endpoint);
    options.os = "Linux 6.1.0";
    // The lambda holds this, so the Telemetry must not outlive the fixture. As a local of the test
    // body it is destroyed first.
    options.now_seconds = [this] {
      clock_reads_.fetch_add(1);
      return now_.load();
    };
    // Without this CA the handshake with the local server fails, as the last test shows.
    options.ca_file = certificates_.ca_file.string();
    return Telemetry(std::move(options));
  }
  Telemetry make() { return make(server_.url("/v1/reports")); }

  // The profile folder does not exist at first. Tests that store a file beforehand create it
  // themselves; otherwise switching on does.
  std::filesystem::path file() const { return folder_.path() / "profile" / "telemetry.json"; }
  // Counts requests to any path, not only those to /v1/reports.
  std::size_t reports() const { return server_.requests().size(); }

  // The order matters: the certificates are written into the folder and the server is built from
  // the certificates. Destruction runs backwards, so the server goes before the files it was
  // given.
  TempFolder folder_;
  TestCertificates certificates_;
  FakeHttpServer server_;
  // One hour into day kToday. Atomic, like the counter below, because the clock can be read on
  // another thread while a test uses it.
  std::atomic<std::int64_t> now_{kToday * kDay + 3'600};
  std::atomic<int> clock_reads_{0};
};

TEST_F(TelemetryFixture, FirstStartIsOffAndWritesNothing) {
  Telemetry telemetry = make();
  EXPECT_EQ(telemetry.status_snapshot(),
            (TelemetryStatus{false, true, "1.0.1", "Linux 6.1.0", "x86_64"}));
  telemetry.send_if_due();
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(reports(), 0u);
  // The status leaves out the installation id and the last attempt day; those are seen only
  // through preferences() and the file.
  EXPECT_EQ(json::write(telemetry_status_to_value(telemetry.status_snapshot())),
            R"({"enabled":false,"available":true,"app_version":"1.0.1","os":"Linux 6.1.0",)"
            R"("architecture":"x86_64"})");
}

TEST_F(TelemetryFixture, ExactlyOneReportPerUtcDay) {
  Telemetry telemetry = make();
  // Switching on creates the id, saves the file and starts the first report, with no call to
  // send_if_due().
  auto status = telemetry.set_enabled(true);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->enabled);
  telemetry.wait_for_report();

  const Preferences first = telemetry.preferences();
  ASSERT_TRUE(first.installation_id);
  // Index 14 is the version digit of a UUID: eight digits, a hyphen, four digits and a hyphen fill
  // 0 to 13. Version 4 is the random kind.
  EXPECT_EQ((*first.installation_id)[14], '4');
  EXPECT_EQ(read_file(file()), serialize_preferences({true, first.installation_id, kToday}));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"installation_id":")" + *first.installation_id +
                                  R"(","app_version":"1.0.1","os":"Linux 6.1.0",)"
                                  R"("architecture":"x86_64"})");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tavolk-Varnel");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  // More checks and a second switch-on the same day: no new id, no write, no report.
  telemetry.send_if_due();
  // The clock stood at second 3,600 of the day, and adding 82,799 brings it to 86,399. The single
  // second added further down then crosses midnight.
  now_ += kDay - 3'601;  // the last second of the day
  telemetry.send_if_due();
  ASSERT_TRUE(telemetry.set_enabled(true));
  telemetry.wait_for_report();
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(telemetry.preferences(), first);

  // The next UTC day reports once more, with the same id.
  now_ += 1;
  telemetry.send_if_due();
  // The report started by the first call may still be under way here, and this call must not start
  // another.
  telemetry.send_if_due();
  telemetry.wait_for_report();
  requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(read_file(file()), serialize_preferences({true, first.installation_id, kToday + 1}));

  // A clock moved back reports nothing until today passes the stored day.
  now_ -= 5 * kDay;
  // Today is now kToday - 4 while the stored day is kToday + 1. A report is due when today is
  // later than the stored day, not merely different from it.
  telemetry.send_if_due();
  telemetry.wait_for_report();
  EXPECT_EQ(reports(), 2u);
}

TEST_F(TelemetryFixture, StoredPreferenceIsHonouredAcrossRestarts) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::filesystem::create_directories(file().parent_path());
  write_file(file(), serialize_preferences({true, id, kToday}));
  {
    // The block destroys this instance before the clock moves and a second one loads the same
    // file.
    Telemetry telemetry = make();
    EXPECT_TRUE(telemetry.status_snapshot().enabled);
    telemetry.send_if_due();  // reported today already
    EXPECT_EQ(reports(), 0u);
  }
  now_ += kDay;
  Telemetry telemetry = make();
  telemetry.send_if_due();
  telemetry.wait_for_report();
  ASSERT_EQ(reports(), 1u);
  EXPECT_NE(server_.requests()[0].body.find(id), std::string::npos);
}

TEST_F(TelemetryFixture, UnacceptedFilesStartOffAndStayUntouched) {
  std::filesystem::create_directories(file().parent_path());
  // The first text has a form that read_preferences accepts, but Telemetry does not start switched
  // on without an id. The version digit of the second id is 1 where a generated id has 4.
  const std::string files[] = {
      R"({"enabled":true,"installation_id":null})",
      // version 1 id
      R"({"enabled":true,"installation_id":"0f8fad5b-d9cb-169f-a165-70867728950e"})",
      R"({"enabled":true,"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e","x":1})",
      R"({"enabled":null})",
      "not json",
  };
  for (const std::string& text : files) {
    write_file(file(), text);
    Telemetry telemetry = make();
    EXPECT_FALSE(telemetry.status_snapshot().enabled) << text;
    telemetry.send_if_due();
    EXPECT_EQ(read_file(file()), text);
  }
  EXPECT_EQ(reports(), 0u);
}

TEST_F(TelemetryFixture, MismatchedFileSwitchesSharingOff) {
  Telemetry telemetry = make();
  ASSERT_TRUE(telemetry.set_enabled(true));
  telemetry.wait_for_report();
  ASSERT_EQ(reports(), 1u);
  const std::string other =
      R"({"enabled":true,"installation_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"})";
  const std::string cases[] = {"", R"({"enabled":false})", other, "garbage"};
  for (const std::string& text : cases) {
    // Loaded while the file is still good, so this instance is on in memory before the file
    // changes underneath it.
    Telemetry again = make();
    ASSERT_TRUE(again.status_snapshot().enabled);
    if (text.empty()) {
      std::filesystem::remove(file());
    } else {
      write_file(file(), text);
    }
    // A new day makes a report due, so only the mismatch can hold it back. The restored file keeps
    // the day of the first report, so the later cases are due as well.
    now_ += kDay;
    again.send_if_due();
    again.wait_for_report();
    EXPECT_FALSE(again.status_snapshot().enabled) << text;
    EXPECT_EQ(again.preferences(), Preferences{});
    EXPECT_EQ(reports(), 1u) << text;
    // Nothing is written: a removed file stays removed, a changed one keeps its text.
    if (text.empty()) {
      EXPECT_FALSE(std::filesystem::exists(file()));
    } else {
      EXPECT_EQ(read_file(file()), text);
    }
    // Put the original back for the next case.
    write_file(file(), serialize_preferences(telemetry.preferences()));
  }
}

TEST_F(TelemetryFixture, SwitchingOffDeletesTheFileAndOnAgainMakesANewId) {
  Telemetry telemetry = make();
  ASSERT_TRUE(telemetry.set_enabled(true));
  telemetry.wait_for_report();
  const auto first_id = telemetry.preferences().installation_id;
  // A leftover beside the preferences file must go too when sharing is switched off.
  write_file(file().parent_path() / "telemetry.tmp", "left over");

  auto off = telemetry.set_enabled(false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(file().parent_path() / "telemetry.tmp"));
  EXPECT_TRUE(telemetry.set_enabled(false));  // already off: still fine

  ASSERT_TRUE(telemetry.set_enabled(true));
  telemetry.wait_for_report();
  EXPECT_NE(telemetry.preferences().installation_id, first_id);
  // The clock has not moved, yet there are two reports: switching off also forgets the stored day,
  // so the new id is due at once.
  EXPECT_EQ(reports(), 2u);
}

TEST_F(TelemetryFixture, SwitchingOffReportsAFileThatCannotBeRemoved) {
  Telemetry telemetry = make();
  ASSERT_TRUE(telemetry.set_enabled(true));
  telemetry.wait_for_report();
  // A folder in the file's place can be neither unlinked nor overwritten with "{}".
  std::filesystem::remove(file());
  // The child keeps the folder from being empty, since an empty one could still be removed.
  std::filesystem::create_directories(file() / "inside");
  auto off = telemetry.set_enabled(false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), kTelemetryRemoveFailedMessage);
  EXPECT_FALSE(telemetry.status_snapshot().enabled);  // off in memory all the same
}

TEST_F(TelemetryFixture, UnwritableProfileRefusesSwitchingOn) {
  // The profile path runs through a regular file, so no folder can be created there.
  write_file(folder_.path() / "profile", "a file, not a folder");
  Telemetry telemetry = make();
  auto on = telemetry.set_enabled(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), kTelemetrySaveFailedMessage);
  // A failed save leaves sharing off in memory as well, so nothing is sent under an id that was
  // not stored.
  EXPECT_FALSE(telemetry.status_snapshot().enabled);
  EXPECT_EQ(reports(), 0u);
}

TEST_F(TelemetryFixture, WithoutAnEndpointNothingIsSent) {
  std::filesystem::create_directories(file().parent_path());
  // Day 1 is long before kToday, so by its date a report would be due; only the unavailable
  // receiver holds it back.
  const std::string stored =
      serialize_preferences({true, "0f8fad5b-d9cb-469f-a165-70867728950e", 1});
  write_file(file(), stored);
  Telemetry telemetry = make("");
  EXPECT_EQ(telemetry.status_snapshot().enabled, true);
  EXPECT_EQ(telemetry.status_snapshot().available, false);
  telemetry.send_if_due();
  auto on = telemetry.set_enabled(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), kTelemetryNoReceiverMessage);
  // The refused switch-on leaves the stored choice, its id and its day as they were.
  EXPECT_EQ(read_file(file()), stored);
  EXPECT_EQ(reports(), 0u);
}

TEST_F(TelemetryFixture, RedirectsAreNotFollowed) {
  Telemetry telemetry = make(server_.url("/v1/moved"));
  // Only /v1/reports passes the endpoint rule, so this address is refused outright...
  EXPECT_FALSE(telemetry.status_snapshot().available);
  // ...and the client itself never follows a redirect either.
  http::Request request;
  request.method = http::Request::Method::Post;
  request.url = server_.url("/v1/moved");
  request.body = "{}";
  const tls::CaFileRules rules{1 << 20, false, "{}", "{}", "{}", "{}", "{}"};
  http::ClientOptions options;
  // This client is built apart from Telemetry, so it needs the test CA itself; otherwise TLS would
  // fail before the server could answer with a redirect.
  options.roots = tls::load_ca_file(certificates_.ca_file, rules).value();
  auto answer = http::HttpClient(std::move(options)).send(request);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 302);
  ASSERT_EQ(reports(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/v1/moved");
}

TEST_F(TelemetryFixture, TimerChecksRepeatedlyButReportsOncePerDay) {
  Telemetry telemetry = make();
  ASSERT_TRUE(telemetry.set_enabled(true));
  telemetry.wait_for_report();
  // Read once the first report is finished, so the growth waited for below comes from the timer's
  // checks.
  const int reads_before = clock_reads_.load();
  {
    // Waiting for 20 more clock reads proves that checks took place; without it, a single report
    // could also mean that the timer never fired. Leaving the block destroys the timer before the
    // requests are counted.
    TelemetryTimer timer(telemetry, std::chrono::milliseconds(1), std::chrono::milliseconds(1));
    while (clock_reads_.load() < reads_before + 20) std::this_thread::yield();
  }
  telemetry.wait_for_report();
  EXPECT_EQ(reports(), 1u);
}

TEST_F(TelemetryFixture, ReportsAreRefusedByAnUntrustedServer) {
  // Filled in by hand because make() would set ca_file, which has to stay unset here.
  TelemetryOptions options;
  options.file = file();
  options.app_version = "1.0.1";
  options.endpoint = server_.url("/v1/reports");
  options.now_seconds = [this] { return now_.load(); };
  // The system trust store does not know the test CA: TLS fails and nothing arrives.
  Telemetry telemetry(std::move(options));
  // Switching on succeeds even though the report cannot be delivered: a failed send is not an
  // error of set_enabled().
  ASSERT_TRUE(telemetry.set_enabled(true));
  telemetry.wait_for_report();
  EXPECT_EQ(reports(), 0u);
  // The day records the attempt, not its success.
  EXPECT_EQ(telemetry.preferences().last_attempt_day, kToday);  // not retried today
}

}  // namespace
}  // namespace tavolk::app
