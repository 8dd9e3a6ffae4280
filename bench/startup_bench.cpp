// Start-up of the program against its floor: the time from exec to the interface's first
// `initialize_settings` answer, and the total PSS of every process of the run (the program
// and WebKit's web and network processes) a moment after that answer, for `tavolk` and for
// tavolk_bench_startup_floor (a bare GTK + WebKitGTK window making one bridge call), and
// their ratios. Reported, never asserted; run by hand. Beside them: the CPU time all the
// run's processes used by the answer, and the medians of the ratios of runs made in the same
// round; both drift less than elapsed times when other work loads the machine.
//
// The subjects run interleaved, one after the other in each round, so a machine shared
// with other work loads them alike; medians over the rounds are reported. Every run is a
// fresh profile (temporary XDG folders; see --warm) under `dbus-run-session`, in a process group of
// its own that is ended, and waited for, before the next run starts. Without DISPLAY the
// benchmark starts an Xvfb of its own (the xvfb package) and ends it afterwards.
//
//   tavolk_bench_startup [--runs N] [--settle-ms M] [--floor-arg ARG]
//                        [--with LABEL=PROGRAM] [--arg LABEL=ARG] [--env LABEL=NAME=VALUE]
//                        [--no-session-bus LABEL] [--warm 1] [--grid 1]
//
// Where the build made bench/react-floor's page, the subject "react-floor" runs the floor
// program on it: the same window rendering one React component, so "tavolk / react-floor"
// is what the program costs beyond the interface's library.
//
// --grid 1 adds two subjects that run the floor on bench/react-floor/grid.js's page (a
// 1000-row grid and a line chart mounted and redrawn): "grid" with the window's JavaScript
// warm-up threshold, "grid-jsc-default" with JavaScriptCore's own, and prints the paired
// ratio of the two: what the program's threshold costs the first render of a large result.
//
// --with adds a subject (e.g. an earlier build of tavolk, to measure a change in the same
// run); --arg adds an argument to one subject's command; --env sets a variable for one subject
// only; --floor-arg passes an argument to the floor program (it runs with the program's
// --hardware-acceleration=never unless another policy is passed: --floor-arg
// --hardware-acceleration=on-demand); --no-session-bus runs one subject without dbus-run-session
// and with no session bus address. Any process a run leaves behind outside its group is ended and
// counted in the "stray" column. --warm 1 starts each subject on a profile of its own kept from its
// previous start (the first start, which makes it, is not counted) instead of a fresh one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef TAVOLK_PROGRAM
#error "TAVOLK_PROGRAM must name the tavolk executable"
#endif
#ifndef TAVOLK_FLOOR_PROGRAM
#error "TAVOLK_FLOOR_PROGRAM must name the floor executable"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A /proc file's text, empty when the process ended meanwhile (the read then fails).
std::string read_proc_file(const fs::path& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20))
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

struct Process {
  pid_t pid = 0;
  std::string name;
};

// The processes of process group `group`, read from /proc.
std::vector<Process> group_members(pid_t group) {
  std::vector<Process> members;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_proc_file(entry.path() / "stat");
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    int pgrp = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) != 3) continue;
    if (pgrp != group || state == 'Z') continue;
    members.push_back({std::stoi(name), text.substr(open + 1, close - open - 1)});
  }
  return members;
}

// Pss of a process in KiB, from smaps_rollup; 0 when it cannot be read (it ended).
long pss_kib(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const auto at = text.find("\nPss:");
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 5);
}

// CPU time a process has used (user and system, its ended threads included), in ms; 0 when
// it cannot be read. Clock-tick resolution.
double cpu_ms(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long user = 0, system = 0;
  if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                  &user, &system) != 2)
    return 0;
  return static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool is_session_bus(const std::string& name) {
  return name.rfind("dbus-", 0) == 0;  // dbus-run-session and its dbus-daemon
}

// An Xvfb for the whole run when no display is set.
class Display {
 public:
  Display() {
    if (std::getenv("DISPLAY") != nullptr) return;
    // A display number nobody holds; Xvfb's socket appearing says it is ready.
    for (int number = 200 + getpid() % 500; number < 1200; ++number) {
      if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
      const std::string display = ":" + std::to_string(number);
      pid_ = fork();
      if (pid_ == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
          dup2(null, STDOUT_FILENO);
          dup2(null, STDERR_FILENO);
        }
        execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
      }
      const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < deadline && waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (fs::exists(socket)) {
          setenv("DISPLAY", display.c_str(), 1);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~Display() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  bool available() const { return std::getenv("DISPLAY") != nullptr; }

 private:
  pid_t pid_ = -1;
};

struct Subject {
  std::string label;
  std::vector<std::string> command;
  std::vector<std::pair<std::string, std::string>> environment;
  bool session_bus = true;
  std::vector<double> first_answer_ms;
  std::vector<double> screen_ms;  // runs that reached the first screen's request
  std::vector<double> pss_mib;
  std::vector<double> cpu_ms;
  // The same samples by round, for ratios of runs made back to back.
  struct Round {
    double answer_ms, pss_mib, cpu_ms, screen_ms;
  };
  std::map<int, Round> by_round;
  std::vector<double> processes;
  int failures = 0;
  int left_behind = 0;
  std::map<std::string, std::vector<double>> pss_by_process;  // MiB, by process name
  std::map<std::string, std::vector<double>> cpu_by_process;  // ms, by process name
  fs::path profile;  // with --warm: the profile every run of this subject starts on
};

struct Sample {
  double first_answer_ms = 0;
  double screen_ms = 0;  // 0 when the run never asked for the first screen's data
  double cpu_ms = 0;     // of every process of the run, at the answer
  std::map<std::string, double> cpu_by_process;
  long pss_kib = 0;
  int processes = 0;
  int left_behind = 0;
  std::map<std::string, long> pss_by_process;
};

// Ends every process of `group` (TERM, then KILL after two seconds) and waits until none is
// left, so no run leaves anything behind or overlaps the next.
void end_group(pid_t group) {
  kill(-group, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (!group_members(group).empty()) {
    if (Clock::now() > deadline) kill(-group, SIGKILL);
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (waitpid(-group, nullptr, WNOHANG) > 0) {
  }
}

// Ends every process whose environment names `runtime_dir` as its XDG_RUNTIME_DIR, and
// returns how many there were.
int end_strays(const fs::path& runtime_dir) {
  const std::string needle = "XDG_RUNTIME_DIR=" + runtime_dir.string();
  int found = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_proc_file(entry.path() / "environ");
    std::size_t at = 0;
    bool match = false;
    while (at < text.size()) {
      const std::size_t end = text.find('\0', at);
      if (text.compare(at, (end == std::string::npos ? text.size() : end) - at, needle) == 0) {
        match = true;
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!match) continue;
    const pid_t stray = std::stoi(name);
    kill(stray, SIGKILL);
    ++found;
  }
  return found;
}

// A fresh temporary folder for a run's XDG folders.
std::optional<fs::path> new_profile() {
  char pattern[] = "/tmp/tavolk-startup-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

// One start of `subject` on the XDG folders under `folder`.
std::optional<Sample> run_once(const Subject& subject, const fs::path& folder,
                               std::chrono::milliseconds settle, std::chrono::seconds limit) {
  for (const char* sub : {"config", "data", "cache", "run", "home"})
    fs::create_directories(folder / sub);
  fs::permissions(folder / "run", fs::perms::owner_all);
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const auto started = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out[1], STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("HOME", (folder / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("TAVOLK_TRACE_COMMANDS", "1", 1);
    for (const auto& [name, value] : subject.environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    if (subject.session_bus) {
      argv.push_back(const_cast<char*>("dbus-run-session"));
      argv.push_back(const_cast<char*>("--"));
    }
    for (const auto& part : subject.command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);  // both sides, so the group exists before either goes on
  close(out[1]);

  std::optional<Sample> result;
  // The answer line is looked for with a time limit, so a program that hangs ends the run.
  std::string pending;
  bool answered = false;
  while (!answered && Clock::now() - started < limit) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(out[0], &readable);
    timeval wait{0, 100'000};
    if (select(out[0] + 1, &readable, nullptr, nullptr, &wait) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    if (pending.find("answered initialize_settings") != std::string::npos ||
        pending.find("failed initialize_settings") != std::string::npos) {
      answered = true;
    } else if (pending.size() > 65536) {
      pending.erase(0, pending.size() - 256);
    }
  }
  if (answered) {
    Sample sample;
    sample.first_answer_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // The work done to reach the answer; unlike the elapsed time it hardly grows with the
    // load other programs put on the machine.
    for (const Process& process : group_members(pid)) {
      if (is_session_bus(process.name)) continue;
      const double used = cpu_ms(process.pid);
      sample.cpu_ms += used;
      sample.cpu_by_process[process.name] += used;
    }
    // The page keeps drawing for a moment after its first call; memory is read once it has.
    // Meanwhile the program's interface asks for the connection list, the data of its first
    // screen: the moment a user sees the window ready, which the floors do not reach.
    const auto until = Clock::now() + settle;
    pending.clear();
    while (Clock::now() < until) {
      char buffer[4096];
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(out[0], &readable);
      timeval wait{0, 50'000};
      if (select(out[0] + 1, &readable, nullptr, nullptr, &wait) <= 0) continue;
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      if (sample.screen_ms > 0) continue;
      pending.append(buffer, static_cast<std::size_t>(n));
      if (pending.find("answered list_connections") != std::string::npos) {
        sample.screen_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      } else if (pending.size() > 65536) {
        pending.erase(0, pending.size() - 256);
      }
    }
    for (const Process& process : group_members(pid)) {
      if (is_session_bus(process.name)) continue;
      const long pss = pss_kib(process.pid);
      sample.pss_kib += pss;
      sample.pss_by_process[process.name] += pss;
      ++sample.processes;
    }
    result = sample;
  }
  if (!answered) {
    const std::size_t tail = std::min<std::size_t>(pending.size(), 400);
    std::fprintf(stderr, "\n%s: no answer; its last output: %s\n", subject.label.c_str(),
                 pending.substr(pending.size() - tail).c_str());
  }
  end_group(pid);
  waitpid(pid, nullptr, WNOHANG);
  close(out[0]);
  // A helper that left the group (a daemon that made a session of its own, such as a bus
  // started by dbus-launch) still carries the run's folders in its environment.
  const int left = end_strays(folder / "run");
  if (result) result->left_behind = left;
  return result;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: tavolk_bench_startup [--runs N] [--settle-ms M] [--floor-arg ARG]\n"
      "                            [--with LABEL=PROGRAM] [--arg LABEL=ARG]\n"
      "                            [--env LABEL=NAME=VALUE]\n"
      "                            [--no-session-bus LABEL] [--warm 1] [--grid 1]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  long settle_ms = 1000;
  bool warm = false;
  bool grid = false;
  std::vector<Subject> subjects;
  auto make_subject = [](std::string label, std::string program) {
    Subject s;
    s.label = std::move(label);
    s.command.push_back(std::move(program));
    return s;
  };
  // The program's own window setting, so the floor is what the program could reach.
  auto floor_on_page = [&](std::string label, std::string page) {
    Subject s = make_subject(std::move(label), TAVOLK_FLOOR_PROGRAM);
    s.command.push_back("--hardware-acceleration=never");
    if (!page.empty()) s.command.push_back("--page=" + page);
    return s;
  };
  subjects.push_back(floor_on_page("floor", ""));
  subjects.push_back(make_subject("tavolk", TAVOLK_PROGRAM));
  // The floor rendering one React component (bench/react-floor): the share of the interface's
  // library, before any screen of ours, where the build could make its page.
  bool react_floor = false;
#ifdef TAVOLK_REACT_FLOOR_PAGE
  if (fs::exists(TAVOLK_REACT_FLOOR_PAGE)) {
    subjects.push_back(floor_on_page("react-floor", TAVOLK_REACT_FLOOR_PAGE));
    react_floor = true;
  }
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (arg == "--runs") {
      runs = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--settle-ms") {
      settle_ms = std::max(0L, std::atol(value.c_str()));
    } else if (arg == "--floor-arg") {
      subjects[0].command.push_back(value);
    } else if (arg == "--with") {
      const auto equals = value.find('=');
      if (equals == std::string::npos) usage();
      subjects.push_back(make_subject(value.substr(0, equals), value.substr(equals + 1)));
    } else if (arg == "--arg") {
      const auto equals = value.find('=');
      if (equals == std::string::npos) usage();
      auto it = std::find_if(subjects.begin(), subjects.end(),
                             [&](const Subject& s) { return s.label == value.substr(0, equals); });
      if (it == subjects.end()) usage();
      it->command.push_back(value.substr(equals + 1));
    } else if (arg == "--warm") {
      warm = value == "1";
    } else if (arg == "--grid") {
      grid = value == "1";
    } else if (arg == "--no-session-bus") {
      auto it = std::find_if(subjects.begin(), subjects.end(),
                             [&](const Subject& s) { return s.label == value; });
      if (it == subjects.end()) usage();
      it->session_bus = false;
    } else if (arg == "--env") {
      const auto first = value.find('=');
      const auto second = value.find('=', first + 1);
      if (first == std::string::npos || second == std::string::npos) usage();
      const std::string label = value.substr(0, first);
      auto it = std::find_if(subjects.begin(), subjects.end(),
                             [&](const Subject& s) { return s.label == label; });
      if (it == subjects.end()) usage();
      it->environment.emplace_back(value.substr(first + 1, second - first - 1),
                                   value.substr(second + 1));
    } else {
      usage();
    }
  }

  std::size_t grid_subject = 0;
  if (grid) {
#ifdef TAVOLK_REACT_GRID_PAGE
    grid_subject = subjects.size();
    for (const char* label : {"grid", "grid-jsc-default"})
      subjects.push_back(floor_on_page(label, TAVOLK_REACT_GRID_PAGE));
    // JavaScriptCore's own default; the floor keeps a value that is set, as the program does.
    subjects.back().environment.emplace_back("JSC_thresholdForJITAfterWarmUp", "500");
#else
    std::fputs("--grid: the build made no grid page (node and the interface's packages)\n", stderr);
    return 1;
#endif
  }

  Display display;
  if (!display.available()) {
    std::fputs("no display, and Xvfb could not be started\n", stderr);
    return 1;
  }
  const auto settle = std::chrono::milliseconds(settle_ms);
  const auto limit = std::chrono::seconds(30);
  for (int round = 0; round < runs; ++round) {
    // The order rotates each round, so no subject always runs right after the same one.
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      Subject& subject = subjects[(k + static_cast<std::size_t>(round)) % subjects.size()];
      std::optional<Sample> sample;
      if (warm) {
        // The subject's own profile, made by one start that is not counted.
        if (subject.profile.empty()) {
          if (auto folder = new_profile()) {
            subject.profile = *folder;
            run_once(subject, subject.profile, settle, limit);
          }
        }
        if (!subject.profile.empty()) sample = run_once(subject, subject.profile, settle, limit);
      } else if (auto folder = new_profile()) {
        sample = run_once(subject, *folder, settle, limit);
        std::error_code error;
        fs::remove_all(*folder, error);
      }
      if (!sample) {
        ++subject.failures;
        continue;
      }
      subject.first_answer_ms.push_back(sample->first_answer_ms);
      subject.pss_mib.push_back(static_cast<double>(sample->pss_kib) / 1024.0);
      subject.cpu_ms.push_back(sample->cpu_ms);
      if (sample->screen_ms > 0) subject.screen_ms.push_back(sample->screen_ms);
      subject.by_round[round] = {sample->first_answer_ms, subject.pss_mib.back(), sample->cpu_ms,
                                 sample->screen_ms};
      subject.processes.push_back(sample->processes);
      subject.left_behind += sample->left_behind;
      for (const auto& [name, kib] : sample->pss_by_process)
        subject.pss_by_process[name].push_back(static_cast<double>(kib) / 1024.0);
      for (const auto& [name, ms] : sample->cpu_by_process)
        subject.cpu_by_process[name].push_back(ms);
    }
    std::fprintf(stderr, "\rround %d/%d", round + 1, runs);
  }
  std::fputs("\n", stderr);

  for (const Subject& s : subjects) {
    std::error_code error;
    if (!s.profile.empty()) fs::remove_all(s.profile, error);
  }
  std::printf(
      "%d interleaved rounds on %s profiles, medians (p25-p75); PSS %ld ms after the answer\n",
      runs, warm ? "warm" : "fresh", settle_ms);
  std::printf("%-16s %10s %17s %10s %17s %8s %6s %5s\n", "subject", "answer ms", "(p25-p75)",
              "PSS MiB", "(p25-p75)", "CPU ms", "procs", "fail");
  for (const Subject& s : subjects) {
    std::printf("%-16s %10.1f %8.1f-%-8.1f %10.1f %8.1f-%-8.1f %8.0f %6.0f %5d %5d\n",
                s.label.c_str(), median(s.first_answer_ms), quantile(s.first_answer_ms, 0.25),
                quantile(s.first_answer_ms, 0.75), median(s.pss_mib), quantile(s.pss_mib, 0.25),
                quantile(s.pss_mib, 0.75), median(s.cpu_ms), median(s.processes), s.failures,
                s.left_behind);
  }
  std::printf("first screen (connection list answered), ms, medians (p25-p75):\n");
  for (const Subject& s : subjects) {
    if (s.screen_ms.empty()) continue;
    std::printf("  %-14s %8.1f %8.1f-%-8.1f\n", s.label.c_str(), median(s.screen_ms),
                quantile(s.screen_ms, 0.25), quantile(s.screen_ms, 0.75));
  }
  std::printf("PSS MiB by process (medians):\n");
  for (const Subject& s : subjects) {
    std::printf("  %-14s", s.label.c_str());
    for (const auto& [name, values] : s.pss_by_process)
      std::printf(" %s %.1f", name.c_str(), median(values));
    std::printf("\n");
  }
  std::printf("CPU ms at the answer by process (means):\n");
  for (const Subject& s : subjects) {
    std::printf("  %-14s", s.label.c_str());
    for (const auto& [name, values] : s.cpu_by_process) {
      double sum = 0;
      for (double value : values) sum += value;
      std::printf(" %s %.1f", name.c_str(), sum / static_cast<double>(values.size()));
    }
    std::printf("\n");
  }
  const Subject& floor = subjects[0];
  for (std::size_t k = 1; k < subjects.size(); ++k) {
    const Subject& s = subjects[k];
    if (s.first_answer_ms.empty() || floor.first_answer_ms.empty()) continue;
    std::printf("%s / floor: time %.2fx, PSS %.2fx\n", s.label.c_str(),
                median(s.first_answer_ms) / median(floor.first_answer_ms),
                median(s.pss_mib) / median(floor.pss_mib));
  }
  // On a busy machine the medians drift with the load; the ratio of two runs of one round,
  // made back to back, drifts less. Every subject against the floor, tavolk against the
  // React floor, and every added subject against tavolk.
  std::printf("paired, medians of the per-round ratios:\n");
  auto paired = [](const Subject& a, const Subject& b) {
    std::vector<double> time, pss, cpu, screen;
    for (const auto& [round, values] : a.by_round) {
      auto other = b.by_round.find(round);
      if (other == b.by_round.end()) continue;
      time.push_back(values.answer_ms / other->second.answer_ms);
      if (values.screen_ms > 0 && other->second.screen_ms > 0)
        screen.push_back(values.screen_ms / other->second.screen_ms);
      pss.push_back(values.pss_mib / other->second.pss_mib);
      if (other->second.cpu_ms > 0) cpu.push_back(values.cpu_ms / other->second.cpu_ms);
    }
    if (time.empty()) return;
    std::printf("  %s / %s: time %.3fx (p25-p75 %.3f-%.3f), PSS %.3fx, CPU %.3fx", a.label.c_str(),
                b.label.c_str(), median(time), quantile(time, 0.25), quantile(time, 0.75),
                median(pss), median(cpu));
    if (!screen.empty()) std::printf(", first screen %.3fx", median(screen));
    std::printf("\n");
  };
  for (std::size_t k = 1; k < subjects.size(); ++k) paired(subjects[k], floor);
  const std::size_t added = react_floor ? 3 : 2;
  if (react_floor) paired(subjects[1], subjects[2]);
  const std::size_t end = grid_subject != 0 ? grid_subject : subjects.size();
  for (std::size_t k = added; k < end; ++k) paired(subjects[k], subjects[1]);
  if (grid_subject != 0) paired(subjects[grid_subject], subjects[grid_subject + 1]);
  return 0;
}
