// SettingsDir: a folder of the profile as settings recovery uses it. It is a ProfileDir
// (every operation on a plain name, relative to a descriptor held open, never following a
// link at that name) whose mutating operations first pass through an optional step hook.
//
// The hook exists so that tests can count the file operations of one recovery and crash or
// fail the process at any one of them; in the program it is empty. Folders opened from a
// SettingsDir share its hook.
//
// Thread safety: as ProfileDir; the hook is called on the thread that runs the operation.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/error.hpp"
#include "tavolk/core/profile_files.hpp"

namespace tavolk {

// The operations that change something on disk.
enum class FileStepKind : std::uint8_t {
  MakeDir,      // open_subdir with create
  WriteAtomic,  // write_atomic
  WriteNew,     // write_new
  Rename,       // rename
  Remove,       // remove
  SyncDir,      // sync
};

enum class StepMoment : std::uint8_t {
  Before,  // the operation has not run; an error from the hook means it never does
  After,   // the operation succeeded; an error from the hook is reported in its place
};

struct FileStep {
  FileStepKind kind;
  std::filesystem::path folder;
  std::string name;
  std::string to;  // the new name of a rename
};

using FileStepHook = std::function<Result<void>(const FileStep& step, StepMoment moment)>;

std::string_view file_step_kind_name(FileStepKind kind);

class SettingsDir {
 public:
  // ProfileDir::open of `path` (guarded, created when missing) carrying `hook`.
  static Result<SettingsDir> open(const std::filesystem::path& path, FileStepHook hook = {});

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path file(std::string_view name) const { return dir_.file(name); }
  const ProfileDir& handle() const { return dir_; }

  // Reading and looking, as ProfileDir.
  Result<EntryKind> entry_kind(std::string_view name) const { return dir_.entry_kind(name); }
  Result<std::vector<std::string>> entries() const { return dir_.entries(); }
  Result<void> ensure_regular_file(std::string_view name) const {
    return dir_.ensure_regular_file(name);
  }
  Result<std::optional<std::string>> read(std::string_view name, std::uint64_t limit) const {
    return dir_.read(name, limit);
  }
  // True when `name` exists, following links; any failure to look counts as absent.
  bool exists(std::string_view name) const;

  // The subfolder `name`, sharing this folder's hook (see ProfileDir::open_subdir). With
  // `create` this is a MakeDir step.
  Result<SettingsDir> open_subdir(std::string_view name, bool create) const;

  // Mutations, as ProfileDir, each one step.
  Result<void> write_atomic(std::string_view name, std::string_view bytes) const;
  Result<void> write_new(std::string_view name, std::string_view bytes) const;
  Result<void> rename(std::string_view from, std::string_view to, RenameMode mode) const;
  Result<void> remove(std::string_view name) const;
  Result<void> sync() const;

 private:
  SettingsDir(ProfileDir dir, std::shared_ptr<const FileStepHook> hook)
      : dir_(std::move(dir)), hook_(std::move(hook)) {}

  template <class Op>
  Result<void> step(FileStepKind kind, std::string_view name, std::string_view to, Op&& op) const;

  ProfileDir dir_;
  std::shared_ptr<const FileStepHook> hook_;  // null or an empty function: no hook
};

}  // namespace tavolk
