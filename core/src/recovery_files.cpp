#include "tavolk/core/recovery_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tavolk {

std::string_view file_step_kind_name(FileStepKind kind) {
  switch (kind) {
    case FileStepKind::MakeDir: return "make_dir";
    case FileStepKind::WriteAtomic: return "write_atomic";
    case FileStepKind::WriteNew: return "write_new";
    case FileStepKind::Rename: return "rename";
    case FileStepKind::Remove: return "remove";
    case FileStepKind::SyncDir: return "sync_dir";
  }
  return "";
}

Result<SettingsDir> SettingsDir::open(const std::filesystem::path& path, FileStepHook hook) {
  ProfileDir dir = TAVOLK_TRY(ProfileDir::open(path));
  std::shared_ptr<const FileStepHook> shared;
  if (hook) shared = std::make_shared<const FileStepHook>(std::move(hook));
  return SettingsDir(std::move(dir), std::move(shared));
}

bool SettingsDir::exists(std::string_view name) const {
  struct stat st;
  return ::fstatat(dir_.fd(), std::string(name).c_str(), &st, 0) == 0;
}

template <class Op>
Result<void> SettingsDir::step(FileStepKind kind, std::string_view name, std::string_view to,
                               Op&& op) const {
  if (!hook_ || !*hook_) return op();
  FileStep s{kind, dir_.path(), std::string(name), std::string(to)};
  TAVOLK_CHECK((*hook_)(s, StepMoment::Before));
  TAVOLK_CHECK(op());
  return (*hook_)(s, StepMoment::After);
}

Result<SettingsDir> SettingsDir::open_subdir(std::string_view name, bool create) const {
  if (!create) return SettingsDir(TAVOLK_TRY(dir_.open_subdir(name, false)), hook_);
  std::optional<ProfileDir> sub;
  TAVOLK_CHECK(step(FileStepKind::MakeDir, name, {}, [&]() -> Result<void> {
    sub.emplace(TAVOLK_TRY(dir_.open_subdir(name, true)));
    return {};
  }));
  return SettingsDir(std::move(*sub), hook_);
}

Result<void> SettingsDir::write_atomic(std::string_view name, std::string_view bytes) const {
  return step(FileStepKind::WriteAtomic, name, {}, [&] { return dir_.write_atomic(name, bytes); });
}

Result<void> SettingsDir::write_new(std::string_view name, std::string_view bytes) const {
  return step(FileStepKind::WriteNew, name, {}, [&] { return dir_.write_new(name, bytes); });
}

Result<void> SettingsDir::rename(std::string_view from, std::string_view to,
                                 RenameMode mode) const {
  return step(FileStepKind::Rename, from, to, [&] { return dir_.rename(from, to, mode); });
}

Result<void> SettingsDir::remove(std::string_view name) const {
  return step(FileStepKind::Remove, name, {}, [&] { return dir_.remove(name); });
}

Result<void> SettingsDir::sync() const {
  return step(FileStepKind::SyncDir, {}, {}, [&] { return dir_.sync(); });
}

}  // namespace tavolk
