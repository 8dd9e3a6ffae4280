// Profile file primitives: the bottom layer through which the profile's files are read,
// written and deleted.
//
// - Guards refuse symbolic links: `ensure_real_dir` for folders, `ensure_regular_file` for
//   files. A bounded read and a delete run the file guard and then open or unlink the final
//   name without following a link (O_NOFOLLOW / AT_SYMLINK_NOFOLLOW), so a link put in
//   place between the guard and the open is refused too.
// - `write_file_atomic` writes a temporary ".tavolk-<uuid>.tmp" beside the target (created
//   with O_EXCL, mode 0600), flushes it, renames it over the target and then flushes the
//   folder, so a crash at any point leaves either the old or the new file, never a mix,
//   and a completed rename survives power loss. The target is never opened: a link standing
//   at its name is replaced by the new file and what it pointed to is left untouched.
// - `ProfileDir` holds the profile folder (or one of its subfolders) open as an O_DIRECTORY
//   descriptor and offers the same operations on plain names relative to it, so a link
//   swapped in for the folder after it was opened cannot redirect any of them.
// - `sha256_hex` and `new_uuid` are the one digest-as-text and the one id generator of the
//   system.
//
// Files written here are 0600 and folders created here 0700 (minus the umask).
//
// Thread safety: the functions take no lock of their own and may run on any thread.
// Concurrent atomic writes never share a temporary name; two writers of one target end
// with the content of the last rename, so callers serialise writers of one file (the
// profile lock). A ProfileDir is a handle: const methods may be called from several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/error.hpp"

namespace tavolk {

// Writes all of `bytes` to `fd`, going on after short writes and interruptions; answers 0,
// or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// Read limits: every caller of a bounded read passes one of these two.
// Record files (manifests, journals, receipts) are a few hundred bytes; 64 KiB leaves room
// for growth while keeping a hostile file from costing memory.
inline constexpr std::uint64_t kSettingsRecordLimit = 65'536;
// Data files (connections, queries, known hosts, interface state) can hold thousands of
// entries; 64 MiB is far above any real profile and still bounded.
inline constexpr std::uint64_t kSettingsDataLimit = 67'108'864;

// Modes of what the profile code creates: the profile holds connection details and query
// text, which no other user of the machine should read.
inline constexpr mode_t kProfileFileMode = 0600;
inline constexpr mode_t kProfileDirMode = 0700;

// Temporary files of the atomic write: ".tavolk-" + new_uuid() + ".tmp" (48 characters).
inline constexpr std::string_view kAtomicTempPrefix = ".tavolk-";
inline constexpr std::string_view kAtomicTempSuffix = ".tmp";

// True when `name` is exactly a temporary name of the atomic write (any UUID in lower case).
bool is_atomic_temp_name(std::string_view name);

// What an entry of a folder is, looked at without following a final link.
enum class EntryKind : std::uint8_t { Absent, RegularFile, Directory, SymbolicLink, Other };

// Every failure names the entry it concerns, so the user reads which file of the profile is
// wrong and what is wrong with it. An entry of the profile folder is named by its plain name
// ("queries.json"), one below it by its path from there ("settings-backups/<id>/manifest.json"),
// a folder opened by path by that path. Storage faults carry the name as their file
// (CoreError::file()); the refusals below say it in their text.

// The file guard's refusal: "queries.json is a symbolic link; settings files must be regular
// files" (or "is a directory", "is not a regular file" for a device, socket or pipe).
std::string not_regular_file_message(std::string_view file, EntryKind found);
// The folder guard's refusal: "settings-backups is a symbolic link; settings folders must be
// real directories" (or "is not a directory").
std::string not_real_dir_message(std::string_view folder, EntryKind found);
// The bounded read's refusal: "queries.json is larger than its size limit of 64 MiB; it was
// left as it is".
std::string size_limit_message(std::string_view file, std::uint64_t limit);

// ---- Path-based operations ------------------------------------------------------------
// These take a whole path. Links in the components above the final name are followed (the
// profile folder itself is guarded once by ProfileDir::open); the final name never is.

// Folder guard. Refuses with InvalidInput not_real_dir_message when the entry exists and is
// a symbolic link or not a directory; otherwise creates the folder with all missing parents
// (mode 0700). Failure to create: Storage. The folder exists afterwards.
Result<void> ensure_real_dir(const std::filesystem::path& dir);

// File guard. An absent path passes; a directory, a symbolic link or anything else that is
// not a regular file is refused with InvalidInput not_regular_file_message; any other failure
// to look at the entry is Storage.
Result<void> ensure_regular_file(const std::filesystem::path& file);

// Bounded read. Runs the file guard, then answers the file's bytes, or nullopt when the
// file does not exist. A file larger than `limit` (by its recorded size, or by what could be
// read when it grew meanwhile) is refused with InvalidInput size_limit_message; a file of
// exactly `limit` bytes is read whole. Allocates at most limit + 1 bytes. Other faults:
// Storage. Changes nothing.
Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& file,
                                                      std::uint64_t limit);

// Runs the file guard and deletes the file; an absent file counts as deleted. Failure:
// the guard's refusal or Storage, and nothing changed.
Result<void> remove_settings_file(const std::filesystem::path& file);

// Atomic write. The folder is the target's parent (the current folder when it has none)
// and is created with all missing parents. Writes `bytes` to a new temporary file in that
// folder, flushes it, renames it over the target and flushes the folder. On failure
// returns Storage; when the failure came before the rename the target is exactly as it
// was and the temporary file is removed. (A failure to flush the folder after a completed
// rename is also reported; the target then already holds the new bytes.)
// No guard runs on the folder or the target; callers that must refuse a link at the
// target run ensure_regular_file first.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The atomic write as a value, so a store can be given a writer that fails in tests.
// Must behave like write_file_atomic: on failure the target is unchanged.
using AtomicWriter =
    std::function<Result<void>(const std::filesystem::path& target, std::string_view bytes)>;
// An AtomicWriter that calls write_file_atomic.
AtomicWriter default_atomic_writer();

// SHA-256 (FIPS 180-4) of `bytes` as 64 lower-case hexadecimal digits. Cannot fail.
std::string sha256_hex(std::string_view bytes);

// A fresh random version-4 UUID in its 36-character lower-case hyphenated form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), from the kernel's getrandom. The one id
// generator of the system: connection ids, query ids, backup ids, temporary names.
// Aborts the process if the random source fails, since a guessable id is never acceptable.
std::string new_uuid();

// True when `text` is exactly a lower-case hyphenated UUID (8-4-4-4-12 hexadecimal digits,
// any version). Use it before turning an id from outside into a file or folder name.
bool is_lower_uuid(std::string_view text);

// ---- ProfileDir: a folder held open -------------------------------------------------------

// How ProfileDir::rename treats an existing destination.
enum class RenameMode : std::uint8_t {
  Replace,  // replace an existing file (rename(2))
  // Fail with Storage EEXIST when the destination exists: RENAME_NOREPLACE, or where the
  // file system refuses that flag (NFS, FUSE) a link and unlink for a file and a rename
  // checked beforehand for a folder.
  NoReplace,
};

// A folder of the profile held open as an O_DIRECTORY descriptor. Every operation takes a
// plain entry name (one path component: not empty, no "/", not "." or ".."; anything else is
// refused with InvalidInput "Settings file names must be plain names") and works relative
// to the held descriptor, never following a link at that name. Move-only; closes the
// descriptor when destroyed.
class ProfileDir {
 public:
  // Runs the folder guard on `path` (creating it and its missing parents, mode 0700), opens
  // it with O_DIRECTORY | O_NOFOLLOW and sets its mode to 0700 (the profile holds
  // connection details). Setting the mode is best-effort: where the owner or the file
  // system refuses it, a line on stderr says so and the folder opens all the same. A link
  // at `path` gives InvalidInput not_real_dir_message; other faults Storage.
  static Result<ProfileDir> open(const std::filesystem::path& path);

  ProfileDir(ProfileDir&& other) noexcept;
  ProfileDir& operator=(ProfileDir&& other) noexcept;
  ProfileDir(const ProfileDir&) = delete;
  ProfileDir& operator=(const ProfileDir&) = delete;
  ~ProfileDir();

  // The path this folder was opened from (for messages and for path-based callers).
  const std::filesystem::path& path() const { return path_; }
  // path() / name.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }
  // The O_DIRECTORY descriptor; owned by this object.
  int fd() const { return fd_; }
  // The name that messages give the entry `name` of this folder ("manifest.json" in the
  // profile folder, "settings-backups/<id>/manifest.json" in a backup).
  std::string label(std::string_view name) const;

  // Opens the subfolder `name` as its own ProfileDir, whose entries are named below this
  // folder's name for `name`. With `create`, a missing subfolder is created (mode 0700). A
  // link or non-folder at `name` gives InvalidInput not_real_dir_message; a missing folder
  // without `create`, or another fault, Storage.
  Result<ProfileDir> open_subdir(std::string_view name, bool create) const;

  // What `name` is, without following a link. Failure other than "not found": Storage.
  Result<EntryKind> entry_kind(std::string_view name) const;
  // The names in this folder, "." and ".." left out, in no particular order.
  Result<std::vector<std::string>> entries() const;

  // The file guard on `name` (see ensure_regular_file).
  Result<void> ensure_regular_file(std::string_view name) const;
  // The bounded read of `name` (see read_settings_file).
  Result<std::optional<std::string>> read(std::string_view name, std::uint64_t limit) const;
  // The guarded delete of `name` (see remove_settings_file).
  Result<void> remove(std::string_view name) const;
  // The atomic write of `name` in this folder (see write_file_atomic), folder flushed.
  Result<void> write_atomic(std::string_view name, std::string_view bytes) const;
  // Creates `name` as a new file (failing with Storage EEXIST when anything exists there,
  // a link included), mode 0600, writes `bytes` and flushes it. For files written directly
  // into a staging folder that is renamed as a whole afterwards. On failure the partial
  // file is removed.
  Result<void> write_new(std::string_view name, std::string_view bytes) const;
  // Renames `from` to `to` inside this folder and flushes the folder. Failure: Storage.
  Result<void> rename(std::string_view from, std::string_view to, RenameMode mode) const;
  // Removes the empty subfolder `name`; an absent one counts as removed. Failure: Storage.
  Result<void> remove_empty_dir(std::string_view name) const;
  // Flushes the folder itself (its entries) to disk. Failure: Storage.
  Result<void> sync() const;

 private:
  ProfileDir(std::filesystem::path path, std::string label, int fd)
      : path_(std::move(path)), label_(std::move(label)), fd_(fd) {}
  // The name of the folder itself in messages: its path from the profile folder, or for the
  // profile folder its whole path.
  std::string folder_label() const;

  std::filesystem::path path_;
  std::string label_;  // "" for the folder opened by path, else "settings-backups/" and so on
  int fd_ = -1;        // -1 only in a moved-from object
};

}  // namespace tavolk
