/*
 * Decides whether the host key a server offers is already recorded for its host and port, and can
 * add a new one to the application's own file. A check turns host and port into one lookup name,
 * reads the user's file if there is one and then the application's, and reduces each to a verdict;
 * a revoked or changed key in either becomes an error. Learning a key validates the incoming text,
 * runs that same check, and appends a line only if the key is still unknown. The user's file is
 * read but not written here, and no verdict is kept between calls, so each check reads the files
 * anew.
 */
#include "tavolk/ssh/known_hosts.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tavolk/core/text.hpp"
#include "unique_fd.hpp"

namespace tavolk::ssh {

namespace {

// What one file says about the offered key.
struct FileLookup {
  // The default matters: a file that could not be opened is answered with an empty FileLookup,
  // which therefore reads as NotKnown.
  enum class Kind { NotKnown, Known, Changed, Revoked, Failed } kind = Kind::NotKnown;
  std::uint64_t line = 0;  // Changed and Revoked
  std::string error;       // Failed
};

// One line whose host list matched the lookup name, with its key decoded. Matches are collected
// first and judged afterwards, so that a revocation counts wherever it stands in the file.
struct Entry {
  std::uint64_t line;
  PublicKey key;
  bool revoked;
};

bool is_blank_char(char c) {
  return c == ' ' || c == '\t';
}

// Splits off the next field separated by spaces or tabs.
std::string_view next_field(std::string_view& rest) {
  // Leading blanks are skipped and the field's end is cut from `rest`, so repeated calls walk
  // along the line. At the end of the line the result is an empty view, which callers take as
  // "field missing".
  std::size_t i = 0;
  while (i < rest.size() && is_blank_char(rest[i])) ++i;
  std::size_t start = i;
  while (i < rest.size() && !is_blank_char(rest[i])) ++i;
  std::string_view field = rest.substr(start, i - start);
  rest.remove_prefix(i);
  return field;
}

// Recomputes the hash of `name` with the entry's own salt, since a hashed host cannot be read
// back. The caller must have seen the "|1|" prefix, because three characters are dropped
// unchecked. A malformed entry counts as no match rather than as an error.
bool hashed_entry_matches(std::string_view entry, std::string_view name) {
  // "|1|" base64(salt) "|" base64(HMAC-SHA1(salt, name))
  entry.remove_prefix(3);
  std::size_t bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64_decode(entry.substr(0, bar));
  auto expected = base64_decode(entry.substr(bar + 1));
  // An HMAC-SHA1 is 20 bytes long; the comparison below reads exactly that many from the decoded
  // value, so any other size must be turned away first.
  if (!salt || !expected || expected->size() != 20) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), salt->data(), int(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest,
           &length) == nullptr ||
      length != 20) {
    return false;
  }
  return CRYPTO_memcmp(digest, expected->data(), 20) == 0;
}

// Tries the comma-separated entries in turn; for "alpha,beta" and the name "beta" the first pass
// drops "alpha," and the second matches. A plain entry must equal the name byte for byte.
bool host_list_matches(std::string_view hosts, std::string_view name) {
  while (true) {
    std::size_t comma = hosts.find(',');
    std::string_view entry = hosts.substr(0, comma);
    if (entry.starts_with("|1|") ? hashed_entry_matches(entry, name) : entry == name) return true;
    if (comma == std::string_view::npos) return false;
    hosts.remove_prefix(comma + 1);
  }
}

// Reads a whole known_hosts file. nullopt when it cannot be opened (it then counts as
// empty); an error text when it is not a regular file, too large, or a read fails.
Expected<std::optional<std::string>, std::string> read_known_hosts(
    const std::filesystem::path& path, bool follow_links) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the handshake; the regular
  // file check below then refuses it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::optional<std::string>();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::from_errno(errno).to_string());
  if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
  // Refuses an oversized file before reading any of it. The loop below tests the limit again
  // because the file may grow after fstat.
  if (std::uint64_t(st.st_size) > kKnownHostsReadLimit) {
    return fail(std::string("the file is larger than 64 MiB"));
  }
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno).to_string());
    }
    if (n == 0) break;
    if (text.size() + std::size_t(n) > kKnownHostsReadLimit) {
      return fail(std::string("the file is larger than 64 MiB"));
    }
    text.append(buffer, std::size_t(n));
  }
  return std::optional<std::string>(std::move(text));
}

// Judges one file in two passes: first collect the entries for `name`, then compare their keys
// with the offered one. The key data is decoded only on lines whose host matches, so a damaged
// line for another host does no harm, while a damaged one for this host fails the lookup.
FileLookup lookup_in_file(const std::filesystem::path& path, bool follow_links,
                          std::string_view name, const PublicKey& offered) {
  auto text = read_known_hosts(path, follow_links);
  if (!text) return {FileLookup::Kind::Failed, 0, std::move(text).error()};
  if (!*text) return {};

  std::vector<Entry> entries;
  std::string_view rest = **text;
  // The number advances on skipped lines too, since `continue` still runs the increment; it is the
  // line number shown to the user.
  for (std::uint64_t number = 1; !rest.empty(); ++number) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack its newline; `end` is then npos, and adding 1 to it would wrap to 0
    // and leave `rest` unchanged forever.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view fields = line;
    std::string_view first = next_field(fields);
    if (first.empty() || first.front() == '#') continue;
    bool revoked = false;
    if (first.front() == '@') {
      // Only a revocation matters here; "@cert-authority" lines vouch for host
      // certificates, which are refused anyway.
      if (first != "@revoked") continue;
      revoked = true;
      // The marker pushes the host list one field to the right, so it is read again from there.
      first = next_field(fields);
    }
    std::string_view algorithm = next_field(fields);
    std::string_view base64 = next_field(fields);
    if (algorithm.empty() || base64.empty()) continue;
    if (!host_list_matches(first, name)) continue;
    auto key = public_key_from_base64(base64);
    if (!key) {
      return {FileLookup::Kind::Failed, 0,
              "line " + std::to_string(number) + ": " + std::move(key).error()};
    }
    entries.push_back({number, std::move(*key), revoked});
  }

  for (const Entry& entry : entries) {
    if (entry.revoked && entry.key.blob == offered.blob) {
      return {FileLookup::Kind::Revoked, entry.line, {}};
    }
  }
  bool known = false;
  for (const Entry& entry : entries) {
    // Only a key of the same algorithm can contradict the offered one. A host recorded with an
    // ssh-rsa key that now offers ssh-ed25519 is NotKnown, not Changed.
    if (entry.revoked || entry.key.algorithm != offered.algorithm) continue;
    // One differing key of that algorithm is enough for Changed, even if another line holds the
    // offered key, so Known can only be answered after the whole list has been gone through.
    if (entry.key.blob != offered.blob) return {FileLookup::Kind::Changed, entry.line, {}};
    known = true;
  }
  return {known ? FileLookup::Kind::Known : FileLookup::Kind::NotKnown, 0, {}};
}

// White space, controls (C0, DEL, C1) and commas would let a value split or extend a
// known_hosts line or its host list.
bool holds_separator(std::string_view text, bool allow_space) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return true;
    // Used for the key's comment, the last field on the line, where spaces and commas split
    // nothing. Tabs and line breaks are still refused by the control test above.
    if (allow_space) continue;
    if (c == ',' || is_unicode_whitespace(c)) return true;
  }
  return false;
}

// Creates missing parents before the folder itself: with only "a" present, "a/b/c" makes "a/b" and
// then "a/b/c". The recursion ends at a path that exists or at the empty parent of a relative
// path.
Result<void> make_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return {};
  TAVOLK_CHECK(make_folders(folder.parent_path()));
  // EEXIST is accepted because another process may create the folder between the stat and the
  // mkdir.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(CoreError::connection("Could not save the host key in " + folder.string() + ": " +
                                      IoError::from_errno(errno).to_string()));
  }
  return {};
}

// Adds one line, which must carry its own newline, and reports success only after fsync. The file
// is created with mode 0600 if absent.
Result<void> append_line(const std::filesystem::path& path, std::string_view line) {
  // Every failure names the file, as the profile's other files do.
  auto failure = [&](int code) {
    return fail(CoreError::connection("Could not save the host key to " + path.string() + ": " +
                                      IoError::from_errno(code).to_string()));
  };
  TAVOLK_CHECK(make_folders(path.parent_path()));
  // Read access is needed for the pread of the last byte, and O_APPEND sends each write to the
  // current end of the file. With O_NOFOLLOW a symbolic link at the path fails with ELOOP, which
  // gets its own message below.
  UniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd && errno == ELOOP) {
    return fail(CoreError::connection("Could not save the host key: " + path.string() +
                                      " is a symbolic link, not a regular file"));
  }
  if (!fd) return failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) {
    return fail(CoreError::connection("Could not save the host key: " + path.string() +
                                      " is not a regular file"));
  }
  std::string bytes;
  char last = '\n';
  if (st.st_size > 0) {
    ssize_t n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    if (n < 0) return failure(errno);
    if (n == 0) last = '\n';
  }
  // If the last line was left without a newline, the new entry would otherwise be glued onto it
  // and both would be spoiled.
  if (st.st_size == 0 || last != '\n') bytes += '\n';
  bytes += line;
  // write may take only part of the bytes, so the loop goes on from `done`; an interrupted call is
  // simply repeated.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    done += std::size_t(n);
  }
  if (::fsync(fd.get()) != 0) return failure(errno);
  return {};
}

}  // namespace

KnownHostsFiles known_hosts_files(std::filesystem::path app) {
  KnownHostsFiles files{std::move(app), std::nullopt};
  // Without HOME there is no user file, and the check then consults the application's file alone.
  if (const char* home = std::getenv("HOME")) {
    files.user = std::filesystem::path(home) / ".ssh" / "known_hosts";
  }
  return files;
}

std::shared_ptr<const KnownHostsFiles> share_known_hosts(KnownHostsFiles files) {
  return std::make_shared<const KnownHostsFiles>(std::move(files));
}

// Port 22 uses the bare host and any other port the bracketed form, so "example" on 2222 becomes
// "[example]:2222". Lookup and learning must share this form, or a learned key would not be found
// again.
std::string known_hosts_lookup_name(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

HostKey host_key_of(std::string_view host, std::uint16_t port, const PublicKey& key) {
  return HostKey{std::string(host), port, key.algorithm, sha256_fingerprint(key),
                 public_key_text(key)};
}

// Known in one file does not end the check: the other may still hold a revocation or a different
// key, and that wins. An absent file has no say.
Result<HostKeyStatus> check_known_hosts(const KnownHostsFiles& files, std::string_view host,
                                        std::uint16_t port, const PublicKey& key) {
  std::string name = known_hosts_lookup_name(host, port);
  bool known = false;
  auto consult = [&](const std::filesystem::path& path, bool follow_links) -> Result<void> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    FileLookup found = lookup_in_file(path, follow_links, name, key);
    switch (found.kind) {
      case FileLookup::Kind::NotKnown: break;
      case FileLookup::Kind::Known: known = true; break;
      case FileLookup::Kind::Changed:
        return fail(
            CoreError::host_key_changed(host_key_of(host, port, key), path.string(), found.line));
      case FileLookup::Kind::Revoked:
        return fail(CoreError::connection(
            "The SSH host key of " + std::string(host) + ":" + std::to_string(port) + " (" +
            sha256_fingerprint(key) + ") is marked as revoked in " + path.string() + ", line " +
            std::to_string(found.line) + ". Tavolk will not connect with it."));
      case FileLookup::Kind::Failed:
        return fail(CoreError::connection("Could not read " + path.string() + ": " + found.error));
    }
    return {};
  };
  // The user's own file may well be a link into a dotfiles folder; the profile's never is.
  if (files.user) TAVOLK_CHECK(consult(*files.user, true));
  TAVOLK_CHECK(consult(files.app, false));
  return known ? HostKeyStatus::Known : HostKeyStatus::NotKnown;
}

Result<void> learn_host_key(const KnownHostsFiles& files, const HostKey& key) {
  // These values come from outside this function and the host goes into the line as it is: a space
  // would shift the fields after it, and a comma would add a second host.
  if (key.host.empty() || holds_separator(key.host, false)) {
    return fail(CoreError::invalid_input(
        "the SSH host name must not be empty or hold spaces, control characters or commas"));
  }
  if (holds_separator(key.algorithm, false)) {
    return fail(CoreError::invalid_input(
        "the key algorithm must not hold spaces, control characters or commas"));
  }
  auto parsed = parse_public_key_text(key.key);
  if (!parsed) {
    return fail(CoreError::invalid_input("not an SSH public key: " + std::move(parsed).error()));
  }
  if (parsed->comment && holds_separator(*parsed->comment, true)) {
    return fail(CoreError::invalid_input(
        "not an SSH public key: its comment holds line breaks or control characters"));
  }
  // A changed or revoked key leaves here as an error, so learning cannot override it; a key
  // already known returns without adding a duplicate line.
  HostKeyStatus status = TAVOLK_TRY(check_known_hosts(files, key.host, key.port, parsed->key));
  if (status == HostKeyStatus::Known) return {};

  // The key is written anew from its decoded form, not copied from the input text, so the type on
  // the line is the one inside the key data.
  std::string line =
      known_hosts_lookup_name(key.host, key.port) + " " + public_key_text(parsed->key);
  if (parsed->comment) line += " " + *parsed->comment;
  line += '\n';
  return append_line(files.app, line);
}

}  // namespace tavolk::ssh
