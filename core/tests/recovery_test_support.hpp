// Helpers shared by the settings-recovery tests: temporary folders, whole-file reads and
// writes that bypass the code under test, snapshots of the five profile files, and the step
// hook and forked children of the crash tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "profile_test_support.hpp"
#include "tavolk/core/recovery_files.hpp"

namespace tavolk::testing_support {

// The temporary folder of the profile file tests.
using ::tavolk::testing::TempDir;

// A temporary folder on a memory file system when there is one. The restore scenarios and
// their crash matrix kill processes, never the machine: what a killed process wrote is in the
// page cache either way, so flushes need not cost real disk writes there.
class ScratchDir : public TempDir {
 public:
  ScratchDir() : TempDir(base()) {}

 private:
  static std::filesystem::path base() {
    std::filesystem::path shm = "/dev/shm";
    std::error_code ec;
    if (std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) return shm;
    return std::filesystem::temp_directory_path();
  }
};

inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::optional<std::string> get_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What the step hook does: every call (before and after each file step) is counted; the
// call numbered kill_at kills the process with SIGKILL, the one numbered fail_at answers EIO.
struct StepPlan {
  std::size_t calls = 0;
  std::size_t kill_at = 0;  // 1-based; 0: never
  std::size_t fail_at = 0;  // 1-based; 0: never
  std::vector<std::string> log;
};

inline FileStepHook hook_for(StepPlan& plan) {
  return [&plan](const FileStep& step, StepMoment moment) -> Result<void> {
    ++plan.calls;
    plan.log.push_back(std::string(moment == StepMoment::Before ? "before " : "after ") +
                       std::string(file_step_kind_name(step.kind)) + " " +
                       step.folder.filename().string() + "/" + step.name +
                       (step.to.empty() ? "" : " -> " + step.to));
    if (plan.calls == plan.kill_at) ::kill(::getpid(), SIGKILL);
    if (plan.calls == plan.fail_at) return fail(CoreError::storage(IoError::from_errno(EIO)));
    return {};
  };
}

// Runs `body` in a forked child and answers how the child ended: "killed", or "exit N" with
// the status it exited with. The child never returns into the test.
inline std::string run_in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? "killed" : "signal";
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// The five profile files of a backup, by name; nullopt for a file that is absent.
using Snapshot = std::map<std::string, std::optional<std::string>>;

inline constexpr const char* kSnapshotNames[] = {"connections.json", "queries.json", "known_hosts",
                                                 "settings-state.json", "webview-state.json"};

inline Snapshot snapshot(const std::filesystem::path& dir) {
  Snapshot s;
  for (const char* name : kSnapshotNames) s[name] = get_file(dir / name);
  return s;
}

inline void put_snapshot(const std::filesystem::path& dir, const Snapshot& s) {
  for (const auto& [name, bytes] : s) {
    std::filesystem::remove(dir / name);
    if (bytes) put_file(dir / name, *bytes);
  }
}

// Copies a whole folder tree (links copied as links), replacing `to`.
inline void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

}  // namespace tavolk::testing_support
