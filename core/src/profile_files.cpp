#include "tavolk/core/profile_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tavolk/core/text.hpp"

namespace tavolk {
namespace {

// Every path-based operation is the descriptor-relative one with AT_FDCWD and the whole
// path as the name, so both share one implementation of the link rules.

// Every error of this file names the entry it concerns: `label` is the name the user reads
// (the plain name in the profile folder, "settings-backups/<id>/manifest.json" below it).
CoreError storage_errno(int code, std::string_view label) {
  return CoreError::storage(IoError::from_errno(code)).in_file(label);
}

CoreError not_regular_file(std::string_view label, EntryKind found) {
  return CoreError::invalid_input(not_regular_file_message(label, found));
}

CoreError not_real_dir(std::string_view label, EntryKind found) {
  return CoreError::invalid_input(not_real_dir_message(label, found));
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::SymbolicLink;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::RegularFile;
  return EntryKind::Other;
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own error (a delayed write error can surface here).
  int close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A path without trailing separators, so that the final component is a name and a link
// there is not followed by path resolution ("link/" would resolve the link).
std::string final_name_path(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

CoreError not_plain_name() {
  return CoreError::invalid_input("Settings file names must be plain names");
}

Result<EntryKind> kind_at(int dirfd, const char* name, std::string_view label) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::Absent;
    return fail(storage_errno(errno, label));
  }
  return kind_of_mode(st.st_mode);
}

// The refusal of a folder open that met something else at `name` (ELOOP or ENOTDIR, which
// O_DIRECTORY | O_NOFOLLOW give for a link as well as for a file), saying which it is.
CoreError not_real_dir_at(int dirfd, const char* name, std::string_view label) {
  struct stat st;
  const bool link = ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  return not_real_dir(label, link ? EntryKind::SymbolicLink : EntryKind::Other);
}

// Only regular files pass: a FIFO or device at a profile name would block or feed
// unbounded data to a read.
Result<void> guard_file_at(int dirfd, const char* name, std::string_view label) {
  const EntryKind kind = TAVOLK_TRY(kind_at(dirfd, name, label));
  if (kind == EntryKind::Absent || kind == EntryKind::RegularFile) return {};
  return fail(not_regular_file(label, kind));
}

Result<std::optional<std::string>> read_at(int dirfd, const char* name, std::string_view label,
                                           std::uint64_t limit) {
  TAVOLK_CHECK(guard_file_at(dirfd, name, label));
  // O_NOFOLLOW closes the gap between the guard and the open; O_NONBLOCK keeps a FIFO
  // swapped in meanwhile from blocking the open.
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return fail(not_regular_file(label, EntryKind::SymbolicLink));
    return fail(storage_errno(errno, label));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(storage_errno(errno, label));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file(label, kind_of_mode(st.st_mode)));
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return fail(CoreError::invalid_input(size_limit_message(label, limit)));
  }
  // One byte past the limit tells a file that grew after fstat from one of exactly the limit.
  const std::uint64_t cap = limit + 1;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(st.st_size) + 1)));
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() >= cap) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, bytes.size() * 2 + 4096)));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(storage_errno(errno, label));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > limit) return fail(CoreError::invalid_input(size_limit_message(label, limit)));
  bytes.resize(used);
  return std::optional<std::string>(std::move(bytes));
}

Result<void> remove_at(int dirfd, const char* name, std::string_view label) {
  TAVOLK_CHECK(guard_file_at(dirfd, name, label));
  if (::unlinkat(dirfd, name, 0) != 0) {
    if (errno == ENOENT) return {};
    // A folder swapped in after the guard.
    if (errno == EISDIR) return fail(not_regular_file(label, EntryKind::Directory));
    return fail(storage_errno(errno, label));
  }
  return {};
}

// Creates `name` with O_EXCL, writes and flushes it; on failure removes what it created.
int create_and_write(int dirfd, const char* name, std::string_view bytes) {
  Fd fd(
      ::openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kProfileFileMode));
  if (fd.get() < 0) return errno;
  int code = write_all(fd.get(), bytes);
  if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
  const int close_code = fd.close_checked();
  if (code == 0) code = close_code;
  if (code != 0) ::unlinkat(dirfd, name, 0);
  return code;
}

// A failure is the target's: the temporary name means nothing to the user.
Result<void> write_atomic_at(int dirfd, const std::string& name, std::string_view label,
                             std::string_view bytes) {
  const std::string temp =
      std::string(kAtomicTempPrefix) + new_uuid() + std::string(kAtomicTempSuffix);
  if (const int code = create_and_write(dirfd, temp.c_str(), bytes); code != 0) {
    return fail(storage_errno(code, label));
  }
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
    const int code = errno;
    ::unlinkat(dirfd, temp.c_str(), 0);
    return fail(storage_errno(code, label));
  }
  // Without this the rename may be lost on power failure while later steps (a journal, a
  // second file) that rely on it are already on disk.
  if (::fsync(dirfd) != 0) return fail(storage_errno(errno, label));
  return {};
}

// Creates `path` and its missing parents with mode 0700; existing folders are left as they
// are.
int make_dirs(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), kProfileDirMode) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Renames `from` to `to` in `dirfd` unless `to` exists (EEXIST). NFS and FUSE file systems
// without rename flags refuse RENAME_NOREPLACE with EINVAL; there a file is linked under
// its new name, which fails atomically when the name is taken, and then unlinked under the
// old one. A folder cannot be linked, and some of those file systems cannot link at all:
// they get a rename checked beforehand that the name is free. The names renamed here are
// fresh UUIDs that nothing else creates, so the gap between that check and the rename is
// not a race anyone takes part in. Answers 0 or the errno of the failure; a failed attempt
// leaves both names as they were.
int rename_no_replace(int dirfd, const char* from, const char* to) {
  if (::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  if (::fstatat(dirfd, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISREG(st.st_mode)) {
    if (::linkat(dirfd, from, dirfd, to, 0) == 0) {
      if (::unlinkat(dirfd, from, 0) == 0) return 0;
      const int code = errno;
      ::unlinkat(dirfd, to, 0);  // back to the one old name
      return code;
    }
    if (errno == EEXIST) return EEXIST;
    // A file system that cannot link at all goes on to the checked rename; any other
    // fault is the answer.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return errno;
  }
  if (::fstatat(dirfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  if (::renameat(dirfd, from, dirfd, to) != 0) return errno;
  return 0;
}

// Narrows the profile folder to its owner. Best-effort: a folder of another owner, or a file
// system that keeps its own modes (a network share, a FUSE mount), refuses the change, and
// the profile must still open there; the user is told once per folder opened.
void tighten_dir_mode(int fd, const std::filesystem::path& path) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == kProfileDirMode) return;
  if (::fchmod(fd, kProfileDirMode) == 0) return;
  const int code = errno;
  std::fprintf(stderr, "Could not restrict the profile folder %s to its owner (mode 0700): %s\n",
               path.c_str(), std::strerror(code));
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

// ---- Path-based operations -----------------------------------------------------------

// A path-based operation names its file by the last part of the path (these are the files
// of the profile folder itself: connections.json, queries.json), a folder by its whole path.
std::string file_label(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

Result<void> ensure_real_dir(const std::filesystem::path& dir) {
  const std::string name = final_name_path(dir);
  struct stat st;
  // A failure to look (mostly: not there yet) is left to the creation below.
  if (::lstat(name.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))) {
    return fail(not_real_dir(name, kind_of_mode(st.st_mode)));
  }
  if (const int code = make_dirs(name); code != 0) return fail(storage_errno(code, name));
  return {};
}

Result<void> ensure_regular_file(const std::filesystem::path& file) {
  const std::string name = final_name_path(file);
  return guard_file_at(AT_FDCWD, name.c_str(), file_label(name));
}

Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& file,
                                                      std::uint64_t limit) {
  const std::string name = final_name_path(file);
  return read_at(AT_FDCWD, name.c_str(), file_label(name), limit);
}

Result<void> remove_settings_file(const std::filesystem::path& file) {
  const std::string name = final_name_path(file);
  return remove_at(AT_FDCWD, name.c_str(), file_label(name));
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::string name = target.filename().native();
  if (!is_plain_name(name)) return fail(storage_errno(EISDIR, target.native()));
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (const int code = make_dirs(folder); code != 0) {
    return fail(storage_errno(code, folder.native()));
  }
  Fd dirfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return fail(storage_errno(errno, folder.native()));
  return write_atomic_at(dirfd.get(), name, name, bytes);
}

AtomicWriter default_atomic_writer() {
  return [](const std::filesystem::path& target, std::string_view bytes) {
    return write_file_atomic(target, bytes);
  };
}

// Both helpers run on the start path (the backup manifest, the temporary names of the
// atomic write). GLib's digest and the kernel's random source load nothing there: GLib is
// loaded with the window anyway, while OpenSSL's first use loads the library, its
// configuration and its providers, and libsodium would be one more library at every start.
std::string sha256_hex(std::string_view bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data() + done),
                      static_cast<gssize>(chunk));
    done += chunk;
  }
  std::string text = g_checksum_get_string(checksum);  // lower-case hex
  g_checksum_free(checksum);
  return text;
}

std::string new_uuid() {
  std::array<unsigned char, 16> b{};
  std::size_t filled = 0;
  while (filled < b.size()) {
    const ssize_t got = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) std::abort();
    filled += static_cast<std::size_t>(got);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[b[i] >> 4]);
    text.push_back(kHex[b[i] & 0x0f]);
  }
  return text;
}

bool is_atomic_temp_name(std::string_view name) {
  return name.size() == kAtomicTempPrefix.size() + 36 + kAtomicTempSuffix.size() &&
         name.starts_with(kAtomicTempPrefix) && name.ends_with(kAtomicTempSuffix) &&
         is_lower_uuid(name.substr(kAtomicTempPrefix.size(), 36));
}

bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// ---- ProfileDir ------------------------------------------------------------------------

Result<ProfileDir> ProfileDir::open(const std::filesystem::path& path) {
  TAVOLK_CHECK(ensure_real_dir(path));
  const std::string name = final_name_path(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link or file put in place after the guard.
    if (errno == ELOOP || errno == ENOTDIR)
      return fail(not_real_dir_at(AT_FDCWD, name.c_str(), name));
    return fail(storage_errno(errno, name));
  }
  ProfileDir dir(path, "", fd);
  tighten_dir_mode(fd, path);
  return dir;
}

ProfileDir::ProfileDir(ProfileDir&& other) noexcept
    : path_(std::move(other.path_)), label_(std::move(other.label_)), fd_(other.fd_) {
  other.fd_ = -1;
}

ProfileDir& ProfileDir::operator=(ProfileDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    label_ = std::move(other.label_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ProfileDir::~ProfileDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ProfileDir::label(std::string_view name) const {
  return label_ + std::string(name);
}

std::string ProfileDir::folder_label() const {
  if (label_.empty()) return path_.string();
  return label_.substr(0, label_.size() - 1);
}

Result<ProfileDir> ProfileDir::open_subdir(std::string_view name, bool create) const {
  if (!is_plain_name(name)) return fail(not_plain_name());
  const std::string n(name);
  const std::string shown = label(name);
  if (create) {
    if (::mkdirat(fd_, n.c_str(), kProfileDirMode) == 0) {
      // The new entry must be on disk before files written inside it are relied on.
      TAVOLK_CHECK(sync());
    } else if (errno != EEXIST) {
      return fail(storage_errno(errno, shown));
    }
  }
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_real_dir_at(fd_, n.c_str(), shown));
    return fail(storage_errno(errno, shown));
  }
  return ProfileDir(path_ / n, shown + "/", fd);
}

Result<EntryKind> ProfileDir::entry_kind(std::string_view name) const {
  if (!is_plain_name(name)) return fail(not_plain_name());
  return kind_at(fd_, std::string(name).c_str(), label(name));
}

Result<std::vector<std::string>> ProfileDir::entries() const {
  // A descriptor of its own, so the listing's position is not shared with fd_.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;  // before the label is built
    return fail(storage_errno(code, folder_label()));
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    return fail(storage_errno(code, folder_label()));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return fail(storage_errno(code, folder_label()));
      return names;
    }
    const std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

Result<void> ProfileDir::ensure_regular_file(std::string_view name) const {
  if (!is_plain_name(name)) return fail(not_plain_name());
  return guard_file_at(fd_, std::string(name).c_str(), label(name));
}

Result<std::optional<std::string>> ProfileDir::read(std::string_view name,
                                                    std::uint64_t limit) const {
  if (!is_plain_name(name)) return fail(not_plain_name());
  return read_at(fd_, std::string(name).c_str(), label(name), limit);
}

Result<void> ProfileDir::remove(std::string_view name) const {
  if (!is_plain_name(name)) return fail(not_plain_name());
  return remove_at(fd_, std::string(name).c_str(), label(name));
}

Result<void> ProfileDir::write_atomic(std::string_view name, std::string_view bytes) const {
  if (!is_plain_name(name)) return fail(not_plain_name());
  return write_atomic_at(fd_, std::string(name), label(name), bytes);
}

Result<void> ProfileDir::write_new(std::string_view name, std::string_view bytes) const {
  if (!is_plain_name(name)) return fail(not_plain_name());
  if (const int code = create_and_write(fd_, std::string(name).c_str(), bytes); code != 0) {
    return fail(storage_errno(code, label(name)));
  }
  return {};
}

Result<void> ProfileDir::rename(std::string_view from, std::string_view to, RenameMode mode) const {
  if (!is_plain_name(from) || !is_plain_name(to)) return fail(not_plain_name());
  const std::string f(from);
  const std::string t(to);
  int code = 0;
  if (mode == RenameMode::Replace) {
    if (::renameat(fd_, f.c_str(), fd_, t.c_str()) != 0) code = errno;
  } else {
    code = rename_no_replace(fd_, f.c_str(), t.c_str());
  }
  if (code != 0) {
    // A taken or unsuitable destination is the destination's fault; anything else the source's.
    const bool destination = code == EEXIST || code == ENOTEMPTY || code == EISDIR;
    return fail(storage_errno(code, label(destination ? to : from)));
  }
  return sync();
}

Result<void> ProfileDir::remove_empty_dir(std::string_view name) const {
  if (!is_plain_name(name)) return fail(not_plain_name());
  if (::unlinkat(fd_, std::string(name).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    const int code = errno;  // before the label is built
    return fail(storage_errno(code, label(name)));
  }
  return {};
}

Result<void> ProfileDir::sync() const {
  if (::fsync(fd_) != 0) {
    const int code = errno;  // before the label is built
    return fail(storage_errno(code, folder_label()));
  }
  return {};
}

// ---- Messages ----------------------------------------------------------------------------

namespace {

std::string what_stands_there(EntryKind found) {
  switch (found) {
    case EntryKind::SymbolicLink: return "is a symbolic link";
    case EntryKind::Directory: return "is a directory";
    default: return "is not a regular file";
  }
}

}  // namespace

std::string not_regular_file_message(std::string_view file, EntryKind found) {
  return std::string(file) + " " + what_stands_there(found) +
         "; settings files must be regular files";
}

std::string not_real_dir_message(std::string_view folder, EntryKind found) {
  return std::string(folder) +
         (found == EntryKind::SymbolicLink ? " is a symbolic link" : " is not a directory") +
         "; settings folders must be real directories";
}

std::string size_limit_message(std::string_view file, std::uint64_t limit) {
  return std::string(file) + " is larger than its size limit of " + size_text(limit) +
         "; it was left as it is";
}

}  // namespace tavolk
