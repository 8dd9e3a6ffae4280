// Start-up of the program: the time from exec of `tavolk` to the interface's first
// `initialize_settings` answer (the page loaded, its script ran and the bridge carried one
// call both ways), and the resident memory of the back-end process once it got there,
// alone and with WebKit's web and network processes. Reported, never asserted.
//
// Each iteration starts tavolk on a fresh temporary profile and ends it afterwards. Without
// DISPLAY the benchmark starts an Xvfb of its own (the xvfb package).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#ifndef TAVOLK_PROGRAM
#error "TAVOLK_PROGRAM must name the tavolk executable"
#endif

namespace {

namespace fs = std::filesystem;

// VmRSS of a process in KiB, 0 when it cannot be read.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The resident memory of `pid` and every process below it.
long tree_resident_kib(pid_t pid) {
  long total = resident_kib(pid);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid) {
      total += tree_resident_kib(std::stoi(name));
    }
  }
  return total;
}

// An Xvfb for the whole run when no display is set.
class Display {
 public:
  Display() {
    if (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buffer[32] = {};
    const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    if (n > 0)
      setenv("DISPLAY", (":" + std::string(buffer, std::strcspn(buffer, "\n"))).c_str(), 1);
  }
  ~Display() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool available() const {
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  }

 private:
  pid_t pid_ = -1;
};

struct Start {
  double first_answer_ms = 0;
  long rss_kib = 0;
  long rss_with_children_kib = 0;
};

std::optional<Start> start_once(const fs::path& folder) {
  for (const char* sub : {"config", "data", "cache", "run"}) fs::create_directories(folder / sub);
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    setenv("TAVOLK_TRACE_COMMANDS", "1", 1);
    execl(TAVOLK_PROGRAM, TAVOLK_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::optional<Start> result;
  FILE* errors = fdopen(out[0], "r");
  char line[4096];
  while (std::fgets(line, sizeof line, errors) != nullptr) {
    const std::string text(line);
    if (text.find("answered initialize_settings") != std::string::npos ||
        text.find("failed initialize_settings") != std::string::npos) {
      Start start;
      start.first_answer_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      start.rss_kib = resident_kib(pid);
      start.rss_with_children_kib = tree_resident_kib(pid);
      result = start;
      break;
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::fclose(errors);
  return result;
}

void BM_StartupToFirstAnswer(benchmark::State& state) {
  static Display display;
  if (!display.available()) {
    state.SkipWithError("no display, and Xvfb could not be started");
    return;
  }
  double total_ms = 0;
  long rss = 0;
  long rss_all = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char pattern[] = "/tmp/tavolk-startup-XXXXXX";
    const fs::path folder = mkdtemp(pattern);
    state.ResumeTiming();
    auto start = start_once(folder);
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
    if (!start) {
      state.SkipWithError("tavolk ended before the interface's first call was answered");
      return;
    }
    state.SetIterationTime(start->first_answer_ms / 1000.0);
    total_ms += start->first_answer_ms;
    rss = start->rss_kib;
    rss_all = start->rss_with_children_kib;
    ++runs;
  }
  state.counters["first_answer_ms"] = total_ms / runs;
  state.counters["rss_kib"] = static_cast<double>(rss);
  state.counters["rss_with_web_processes_kib"] = static_cast<double>(rss_all);
}
BENCHMARK(BM_StartupToFirstAnswer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
