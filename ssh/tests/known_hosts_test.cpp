// The known_hosts rules and host-key trust on temporary files; no server needed.
#include "tavolk/ssh/known_hosts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ssh_test_support.hpp"
#include "tavolk/ssh/public_key.hpp"
#include "tavolk/ssh/tunnel_service.hpp"

namespace tavolk::ssh {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Made with ssh-keygen: two Ed25519 keys, one ECDSA key, and a line hashed with
// `ssh-keygen -H` for "[db.example.test]:2222" holding key A.
const std::string kKeyA =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA8zTqtxtEAOO131NH5EQlZ1JJMMZmp1oZN58byeASvt";
const std::string kKeyB =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFCMRazsyD7v+mQvaFts4kwkDiM6+0r6Pqb81AJHb7ei";
const std::string kKeyC =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBPtbmq9v5F6ZCsUbeTB"
    "lkDLjbVgZUS1EO3dpnbkOYmvCe2g/jxAYSewXARdgjIK2hXyYIOkTrpiH7+QvHe+uwx8=";
const std::string kFingerprintA = "SHA256:8XImD4Dp+ptftihzrjNqQhwIaAk5qu4ujBumq7CgusI";
// The hash covers the bracketed form with the port, so this line matches "db.example.test" on port
// 2222 but not on port 22.
const std::string kHashedA =
    "|1|ycrnuK9+NTvfmjIi0yx10U6X100=|ZnMtFSgnAKR2G91m++vTYh57ySg= " + kKeyA;

// The result is used without a check, so the text must be a valid key; the tests pass the
// constants above.
PublicKey key(const std::string& text) {
  return parse_public_key_text(text)->key;
}

TEST(PublicKeyTest, Base64RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 5 cover each remainder modulo 3, and with it each form of padding: "f" ends in
  // "==", "fo" in "=", and "foo" needs none.
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar\xff\x00"}) {
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded) << bytes;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(*base64_decode("Zm9vYg"), "foob");  // padding may be left out
  // In order: a lone character carries 6 bits, too few for a byte; "$" is outside the alphabet;
  // "=" stands before more data; "h" is 33, binary 100001, and sets a bit among the four that must
  // be zero when one byte is left; and a character follows the padding.
  for (const char* bad : {"A", "Zm9v$mFy", "Zm=9", "Zm9vYh==", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(PublicKeyTest, ParsesOpenSshTextAndFingerprintsLikeSshKeygen) {
  auto parsed = parse_public_key_text(kKeyA + " a comment");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key.algorithm, "ssh-ed25519");
  EXPECT_EQ(parsed->comment, "a comment");
  EXPECT_EQ(public_key_text(parsed->key), kKeyA);
  EXPECT_EQ(sha256_fingerprint(parsed->key), kFingerprintA);
  // "SHA256:" has 7 characters, and the 32 bytes of the hash take 43 base64 characters without
  // padding, as 256 bits / 6 rounds up to 43.
  EXPECT_EQ(sha256_fingerprint(parsed->key).size(), 7u + 43u);

  // The first text has no key data at all, the second has a character that base64 does not know.
  EXPECT_FALSE(parse_public_key_text("ssh-ed25519"));
  EXPECT_FALSE(parse_public_key_text("ssh-ed25519 not*base64"));
  // The type name must be the blob's own.
  auto mismatch = parse_public_key_text("ssh-rsa " + kKeyA.substr(12));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "the key type ssh-rsa does not match the key data (ssh-ed25519)");
}

// One known_hosts text and one question put to it. The file's path is not known when the cases are
// built, so an expected error writes "{file}" in its place.
struct LookupCase {
  const char* name;
  std::string file;
  std::string host;
  std::uint16_t port;
  std::string offered;
  std::string expected;  // "known", "not known", or the display text of the error
};

class KnownHostsLookupTest : public ::testing::TestWithParam<LookupCase> {};

// Each case writes its text to a fresh file, given as the app file with no user file, and looks up
// the offered key. A failure is compared by its full display text, so the wording and the line
// number are checked too.
TEST_P(KnownHostsLookupTest, FollowsTheFileRules) {
  const LookupCase& c = GetParam();
  TempDir dir;
  auto path = dir.path() / "known_hosts";
  write_text(path, c.file);
  KnownHostsFiles files{path, std::nullopt};
  auto result = check_known_hosts(files, c.host, c.port, key(c.offered));
  std::string expected = c.expected;
  std::size_t at = expected.find("{file}");
  // 6 is the length of "{file}". Expected texts without it, such as "known", stay as they are.
  if (at != std::string::npos) expected.replace(at, 6, path.string());
  if (!result) {
    EXPECT_EQ(core_error_display(result.error()), expected);
  } else {
    EXPECT_EQ(*result == HostKeyStatus::Known ? "known" : "not known", expected);
  }
}

// The text stops just before the line number, so a case adds its own, as in kChangedA + "3.".
const std::string kChangedA =
    "The SSH host key of db:22 has changed (now " + kFingerprintA +
    "). Tavolk will not connect until the old key is removed from {file}, line ";

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownHostsLookupTest,
    ::testing::Values(
        LookupCase{"BareHostOnPort22", "db " + kKeyA + "\n", "db", 22, kKeyA, "known"},
        LookupCase{"BareHostIsNotPort2222", "db " + kKeyA + "\n", "db", 2222, kKeyA, "not known"},
        LookupCase{"BracketedPort", "[db]:2222 " + kKeyA + "\n", "db", 2222, kKeyA, "known"},
        LookupCase{"BracketedPortIsNot22", "[db]:2222 " + kKeyA + "\n", "db", 22, kKeyA,
                   "not known"},
        LookupCase{"CaseMatters", "DB " + kKeyA + "\n", "db", 22, kKeyA, "not known"},
        LookupCase{"HashedEntry", kHashedA + "\n", "db.example.test", 2222, kKeyA, "known"},
        LookupCase{"HashedEntryOtherHost", kHashedA + "\n", "db.example.test", 22, kKeyA,
                   "not known"},
        LookupCase{"NoWildcards", "*.example.test " + kKeyA + "\n", "db.example.test", 22, kKeyA,
                   "not known"},
        LookupCase{"HostList", "other,db " + kKeyA + "\n", "db", 22, kKeyA, "known"},
        LookupCase{"OtherAlgorithmIsNotAChange", "db " + kKeyC + "\n", "db", 22, kKeyA,
                   "not known"},
        LookupCase{"ChangedAfterCommentsCountsEveryLine",
                   "# first\n\ndb " + kKeyB + "\ndb " + kKeyA + "\n", "db", 22, kKeyA,
                   kChangedA + "3."},
        LookupCase{"ChangedEvenWhenTheOfferedKeyComesFirst",
                   "db " + kKeyA + "\n# c\ndb " + kKeyB + "\n", "db", 22, kKeyA, kChangedA + "3."},
        LookupCase{"RevokedKeyIsRefused", "db " + kKeyA + "\n@revoked db " + kKeyA + "\n", "db", 22,
                   kKeyA,
                   "The SSH host key of db:22 (" + kFingerprintA +
                       ") is marked as revoked in {file}, line 2. Tavolk will not connect with "
                       "it."},
        LookupCase{"RevocationOfAnotherKeyIsHarmless",
                   "@revoked db " + kKeyB + "\ndb " + kKeyA + "\n", "db", 22, kKeyA, "known"},
        LookupCase{"CertificateAuthorityLinesAreIgnored",
                   "@cert-authority db " + kKeyB + "\ndb " + kKeyA + "\n", "db", 22, kKeyA,
                   "known"},
        LookupCase{"UndecodableKeyOnAMatchingLine", "db ssh-ed25519 AAAA$$$$\n", "db", 22, kKeyA,
                   "Could not read {file}: line 1: invalid base64 character"},
        LookupCase{"UndecodableKeyOfAnotherHost", "other ssh-ed25519 AAAA$$$$\ndb " + kKeyA, "db",
                   22, kKeyA, "known"},
        LookupCase{"ShortLineIgnored", "db ssh-ed25519\n", "db", 22, kKeyA, "not known"},
        LookupCase{"CarriageReturnsAndTabs", "db\t" + kKeyA + " comment\r\n", "db", 22, kKeyA,
                   "known"}),
    [](const auto& info) { return std::string(info.param.name); });

// The app file alone would make key A known, but the user's file holds key B for the same host.
// Stopping at the first match would miss that conflict.
TEST(KnownHostsTest, AChangedKeyInEitherFileWinsOverAKnownOne) {
  TempDir dir;
  KnownHostsFiles files{dir.path() / "app", dir.path() / "user"};
  write_text(files.app, "db " + kKeyA + "\n");
  write_text(*files.user, "db " + kKeyB + "\n");
  auto result = check_known_hosts(files, "db", 22, key(kKeyA));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::HostKeyChanged);
  // The error has to name the file that holds the old key, since the message tells the user to
  // remove the line from it.
  EXPECT_EQ(result.error().file(), files.user->string());
  EXPECT_EQ(result.error().line(), 1u);

  // Missing files are skipped; a key in either file is known.
  std::filesystem::remove(*files.user);
  EXPECT_EQ(*check_known_hosts(files, "db", 22, key(kKeyA)), HostKeyStatus::Known);
  std::filesystem::remove(files.app);
  // With both files gone the answer is NotKnown and not an error, so a first connection can lead
  // to the question of trust.
  EXPECT_EQ(*check_known_hosts(files, "db", 22, key(kKeyA)), HostKeyStatus::NotKnown);
}

// A missing file is skipped, but one that exists and cannot be read is an error: skipping it could
// make a changed or revoked key look merely unknown.
TEST(KnownHostsTest, UnreadableFilesAreReportedNotSkipped) {
  TempDir dir;
  KnownHostsFiles files{dir.path() / "app", std::nullopt};
  std::filesystem::create_directory(files.app);  // a folder where the file should be
  auto result = check_known_hosts(files, "db", 22, key(kKeyA));
  ASSERT_FALSE(result);
  EXPECT_EQ(core_error_display(result.error()),
            "Could not read " + files.app.string() + ": not a regular file");
}

// Covers HOME set, empty and unset. The first two stand in blocks of their own so that ScopedEnv
// puts the variable back before the next one changes it.
TEST(KnownHostsTest, UserFileComesFromHomeReadOnce) {
  {
    ScopedEnv home("HOME", "/home/someone");
    auto files = known_hosts_files("/profile/known_hosts");
    EXPECT_EQ(files.app, "/profile/known_hosts");
    EXPECT_EQ(files.user, std::filesystem::path("/home/someone/.ssh/known_hosts"));
  }
  {
    ScopedEnv home("HOME", "");
    // An empty HOME still counts as set, and the path comes out relative.
    EXPECT_EQ(known_hosts_files("k").user, std::filesystem::path(".ssh/known_hosts"));
  }
  ScopedEnv home("HOME", std::nullopt);
  // USERPROFILE is set to show that it does not stand in for a missing HOME.
  ScopedEnv profile("USERPROFILE", "/elsewhere");
  EXPECT_EQ(known_hosts_files("k").user, std::nullopt);
}

TEST(LearnHostKeyTest, CreatesTheFileWithALeadingEmptyLine) {
  TempDir dir;
  // Neither "profile" nor "sub" exists yet, so learning the key has to create the folders as well
  // as the file.
  KnownHostsFiles files{dir.path() / "profile" / "sub" / "known_hosts", std::nullopt};
  ASSERT_TRUE(learn_host_key(files, host_key_of("db.example.test", 2222, key(kKeyA))));
  EXPECT_EQ(read_text(files.app), "\n[db.example.test]:2222 " + kKeyA + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(files.app.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, leaving read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next check knows the key; trusting it again writes nothing.
  EXPECT_EQ(*check_known_hosts(files, "db.example.test", 2222, key(kKeyA)), HostKeyStatus::Known);
  // Without a check for the key first, each repeated trust would add another copy of the line.
  ASSERT_TRUE(learn_host_key(files, host_key_of("db.example.test", 2222, key(kKeyA))));
  EXPECT_EQ(read_text(files.app), "\n[db.example.test]:2222 " + kKeyA + "\n");
}

// The existing line has no line feed at its end. Appending directly would glue "db" to key B's
// text and spoil both entries, so a line feed has to be written first.
TEST(LearnHostKeyTest, AppendsAfterAMissingLineFeedAndKeepsTheComment) {
  TempDir dir;
  KnownHostsFiles files{dir.path() / "known_hosts", std::nullopt};
  write_text(files.app, "other " + kKeyB);
  HostKey trusted = host_key_of("db", 22, key(kKeyC));
  // The key field holds "type base64", and what follows the next space is the comment.
  trusted.key += " my server";
  ASSERT_TRUE(learn_host_key(files, trusted));
  EXPECT_EQ(read_text(files.app), "other " + kKeyB + "\ndb " + kKeyC + " my server\n");
}

// A key the user's own file already holds needs no second entry, so the app file is not even
// created.
TEST(LearnHostKeyTest, WritesNothingForAKeyKnownToTheUserOrAChangedKey) {
  TempDir dir;
  KnownHostsFiles files{dir.path() / "known_hosts", dir.path() / "user_known_hosts"};
  write_text(*files.user, "db " + kKeyA + "\n");
  ASSERT_TRUE(learn_host_key(files, host_key_of("db", 22, key(kKeyA))));
  EXPECT_FALSE(std::filesystem::exists(files.app));

  // Key B has the same algorithm as the stored key A, so this is a change and not an additional
  // key. Trusting must not override it: the old line has to be removed by the user, and both files
  // stay as they were.
  auto changed = learn_host_key(files, host_key_of("db", 22, key(kKeyB)));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), CoreError::Kind::HostKeyChanged);
  EXPECT_FALSE(std::filesystem::exists(files.app));
  EXPECT_EQ(read_text(*files.user), "db " + kKeyA + "\n");
}

// These fields end up in one line of a file where spaces separate fields, commas separate hosts
// and a line feed starts a new entry. A field holding one of them could add trust for another host
// or key.
TEST(LearnHostKeyTest, RefusesFieldsThatWouldForgeOtherLines) {
  TempDir dir;
  KnownHostsFiles files{dir.path() / "known_hosts", std::nullopt};
  const std::string bad_host =
      "invalid input: the SSH host name must not be empty or hold spaces, control characters "
      "or commas";
  // The fields of a key follow in order: host, port, algorithm, one that is left empty in these
  // cases, and the key text. The last but one key text hides a second line with key B in its
  // comment.
  struct Case {
    HostKey key;
    std::string message;
  } cases[] = {
      {{"db evil", 22, "ssh-ed25519", "", kKeyA}, bad_host},
      {{"db,evil", 22, "ssh-ed25519", "", kKeyA}, bad_host},
      {{"db\nevil", 22, "ssh-ed25519", "", kKeyA}, bad_host},
      {{"db\xc2\xa0", 22, "ssh-ed25519", "", kKeyA}, bad_host},  // no-break space
      {{"", 22, "ssh-ed25519", "", kKeyA}, bad_host},
      {{"db", 22, "ssh ed25519", "", kKeyA},
       "invalid input: the key algorithm must not hold spaces, control characters or commas"},
      {{"db", 22, "ssh-ed25519", "", "nonsense"},
       "invalid input: not an SSH public key: expected the key type, a space and the base64 key"},
      {{"db", 22, "ssh-ed25519", "", kKeyA + " note\n* " + kKeyB},
       "invalid input: not an SSH public key: its comment holds line breaks or control "
       "characters"},
      {{"db", 22, "ssh-ed25519", "", "ssh-ed25519 AAAA,AAA"},
       "invalid input: not an SSH public key: invalid base64 character"},
  };
  // The cases share one target file, so the single check after the loop shows that none of them
  // wrote anything.
  for (const Case& c : cases) {
    auto result = learn_host_key(files, c.key);
    ASSERT_FALSE(result) << c.key.host;
    EXPECT_EQ(core_error_display(result.error()), c.message) << c.key.host;
  }
  EXPECT_FALSE(std::filesystem::exists(files.app));
}

// Writing through the link would change a file outside the profile. The link's target exists and
// is empty, so the last line would show any byte that got through.
TEST(LearnHostKeyTest, RefusesALinkInPlaceOfTheProfileFile) {
  TempDir dir;
  write_text(dir.path() / "elsewhere", "");
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "known_hosts");
  KnownHostsFiles files{dir.path() / "known_hosts", std::nullopt};
  auto result = learn_host_key(files, host_key_of("db", 22, key(kKeyA)));
  ASSERT_FALSE(result);
  EXPECT_EQ(core_error_display(result.error()),
            "Could not save the host key: " + (dir.path() / "known_hosts").string() +
                " is a symbolic link, not a regular file");
  EXPECT_EQ(read_text(dir.path() / "elsewhere"), "");
}

TEST(TrustHostKeyTest, RefusesAKeyNoServerOffered) {
  TempDir dir;
  // This service has not opened a connection, so its set of offered keys is empty and even a
  // well-formed key is refused.
  SshTunnelService service(share_known_hosts({dir.path() / "known_hosts", std::nullopt}));
  auto result = trust_host_key_entry(service, host_key_of("db", 2222, key(kKeyA)));
  ASSERT_FALSE(result);
  EXPECT_EQ(core_error_display(result.error()),
            "invalid input: no SSH server reached as db:2222 has offered this key since Tavolk "
            "started; connect again to see the key it offers");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "known_hosts"));

  // This text fails in the parser, before the set of offered keys is asked.
  auto garbage = trust_host_key_entry(service, {"db", 22, "x", "y", "not a key"});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), CoreError::Kind::InvalidInput);
}

}  // namespace
}  // namespace tavolk::ssh
