// Parse and write of six 8 MiB documents, the size at which engines cap an answer: tavolk's
// reader and writer beside nlohmann::json, nlohmann::ordered_json (the peer that keeps member
// order, as ours does) and simdjson's DOM, with a fresh parser per document (as a reader of one
// answer has) and with one parser reused. The contenders of each input are measured in turns
// (bench_support.hpp), so that all of them see the same load on a shared machine; for each it
// prints the median MB/s, the CPU time, the instructions and the minor page faults of a run, and
// the peak resident memory a run adds per input byte (in a run of its own, after the heap was
// trimmed). On a shared machine CPU time, instructions and faults are the stable figures. Run:
// build/bench/tavolk_bench_json [runs] [doubles | input] [avx2], default 7 runs; "doubles" runs
// only the last table, the name of an input ("console answer") only that input's parse, "avx2"
// both readers as a processor without AVX-512 runs them.
//
// Instructions are counted by the processor (perf_event_open). Where the system has no such
// counter (a virtual machine often has none), the parses of tavolk and simdjson are counted by
// callgrind instead, marked "*" (about ten seconds an input): the bench runs itself under it,
// one parse of each reader on one input, as
//   valgrind --tool=callgrind --toggle-collect='*count_*' <bench> 1 instructions "console answer"
//   callgrind_annotate --inclusive=yes callgrind.out.<pid> | grep count_
// Valgrind offers no AVX-512: those counts are of the AVX2 code of both, whatever the processor
// has. Without valgrind the column says "n/a".
//
// The last table writes the doubles of these inputs one at a time, as a console answer writes
// its cells: append_double and Writer::floating beside std::to_chars's shortest form (digits
// only, without our layout). Each runs in a function of its own, so that its instructions per
// double can be counted (hardware counters are not at hand here), e.g.:
//   valgrind --tool=callgrind --toggle-collect='*write_doubles_append*' <bench> 1 doubles
// and the total divided by 200,000 doubles times its calls: with 1 run, 4 for append_double (the
// sample that sizes the output, the warm-up, the run, the run that finds the peak), 3 for the
// others.
#include <linux/perf_event.h>
#include <malloc.h>
#include <simdjson.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/request_budget.hpp"

namespace {

using tavolk::json::Array;
using tavolk::json::Object;
using tavolk::json::Value;

constexpr std::size_t kSize = 8u << 20;

// Appends `piece(i)` for i = 0, 1, ... between `head` and `tail` until the document is
// about kSize bytes.
std::string build(const std::string& head, const std::string& tail,
                  const std::function<std::string(std::size_t)>& piece) {
  std::string text = head;
  for (std::size_t i = 0; text.size() + tail.size() < kSize; ++i) {
    if (i) text += ',';
    text += piece(i);
  }
  return text + tail;
}

struct Input {
  const char* name;
  std::string text;
};

std::vector<Input> inputs() {
  std::vector<Input> out;
  out.push_back({"zeros", build("[", "]", [](std::size_t) { return std::string("0"); })});
  out.push_back(
      {"small objects", build("[", "]", [](std::size_t) { return std::string(R"({"a":1})"); })});
  // A console answer as the engines send it: columns, then rows of texts, numbers and nulls.
  out.push_back({"console answer",
                 build(R"({"columns":["name","bytes","ratio","note","query"],"rows":[)",
                       R"(],"truncated":false,"elapsed_ms":12.5})", [](std::size_t i) {
                         return "[\"relation_" + std::to_string(i) + "\"," +
                                std::to_string(i * 8192) + "," +
                                tavolk::json::format_double(static_cast<double>(i) * 0.37) +
                                ",null,\"SELECT * FROM \\\"t\\\" WHERE id = $1 -- \xc3\xa9\"]";
                       })});
  // A search answer: hits with their scores and sources.
  out.push_back(
      {"search hits",
       build(R"({"took":7,"timed_out":false,"hits":{"total":{"value":10000,"relation":"gte"},)"
             R"("max_score":1.0,"hits":[)",
             "]}}", [](std::size_t i) {
               return R"({"_index":"logs-2024","_id":"doc)" + std::to_string(i) + R"(","_score":)" +
                      tavolk::json::format_double(1.0 / static_cast<double>(i + 1)) +
                      R"(,"_source":{"host":"web-)" + std::to_string(i % 17) +
                      R"(","status":200,"path":"/api/v1/items/)" + std::to_string(i) +
                      R"(","message":"GET request served in time","tags":["a","b"]}})";
             })});
  // Long texts with escapes and characters beyond ASCII, as a log or a document store sends them.
  out.push_back({"long strings", build("[", "]", [](std::size_t i) {
                   return "\"line " + std::to_string(i) +
                          ": a \\\"quoted\\\" word, a tab\\t, a backslash \\\\ and "
                          "accents \xc3\xa9 \xc3\xbc \xc3\xb6, \xe4\xb8\xad\xe6\x96\x87 "
                          "and an escaped \\u00e9 \\ud83d\\ude00, then plain words that "
                          "run on for a while as messages do\\n\"";
                 })});
  // Vector points: ids, payloads and 16-dimensional vectors of floats.
  out.push_back(
      {"vector points", build(R"({"result":{"points":[)",
                              R"(],"next_page_offset":null},"status":"ok",)"
                              R"("time":0.0021})",
                              [](std::size_t i) {
                                std::string p = R"({"id":)" + std::to_string(i) +
                                                R"(,"payload":{"city":"Berlin","n":)" +
                                                std::to_string(i % 100) + R"(},"vector":[)";
                                for (int d = 0; d < 16; ++d) {
                                  if (d) p += ',';
                                  p += tavolk::json::format_double(
                                      static_cast<double>((i * 31 + d * 7) % 1000) / 997.0 - 0.5);
                                }
                                return p + "]}";
                              })});
  return out;
}

using tavolk::bench::Contender;
using tavolk::bench::RunCost;

// The resident memory one run of `once` adds at its peak, in KiB: the heap trimmed first, so
// that what an earlier run left is not reused unseen.
long peak_rise_kib(const std::function<bool()>& once) {
  malloc_trim(0);
  const long before = tavolk::bench::own_status_kib("VmRSS");
  if (!tavolk::bench::reset_own_peak() || before < 0) return -1;
  if (!once()) return -1;
  return tavolk::bench::own_peak_kib() - before;
}

// The processor's count of the instructions this thread runs in user space; -1 where the
// system gives no such counter.
int instruction_counter() {
  static const int fd = [] {
    perf_event_attr attributes{};
    attributes.type = PERF_TYPE_HARDWARE;
    attributes.size = sizeof attributes;
    attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
    attributes.disabled = 1;
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0));
  }();
  return fd;
}

// The median instructions of a few calls of `once`, or -1 without a counter.
double median_instructions(const std::function<bool()>& once) {
  const int fd = instruction_counter();
  if (fd < 0) return -1;
  std::vector<long long> counts;
  for (int i = 0; i < 3; ++i) {
    ioctl(fd, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    const bool ok = once();
    ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
    long long count = 0;
    if (!ok || read(fd, &count, sizeof count) != sizeof count) return -1;
    counts.push_back(count);
  }
  std::sort(counts.begin(), counts.end());
  return static_cast<double>(counts[1]);
}

struct Row {
  const char* who;
  std::function<bool()> once;
  // The function of the "instructions" mode that parses as this row does, for callgrind.
  const char* counted = nullptr;
  RunCost cost;
  long peak_kib = -1;
  double instructions = -1;
  bool by_callgrind = false;
};

// The inclusive instructions of each of `functions` in one run of this program under callgrind
// in its "instructions" mode on `input` (-1 for one not found); empty without valgrind.
std::vector<double> callgrind_instructions(const char* input,
                                           const std::vector<const char*>& functions) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0 || std::system("command -v valgrind >/dev/null 2>&1") != 0) return {};
  self[length] = '\0';
  const std::string out = "/tmp/tavolk_bench_json." + std::to_string(getpid()) + ".callgrind";
  // The input names are this file's own, without quotes.
  const std::string command = "valgrind --tool=callgrind --callgrind-out-file=" + out +
                              " --toggle-collect='*count_*' '" + self + "' 1 instructions '" +
                              input + "' >/dev/null 2>&1 && callgrind_annotate --inclusive=yes " +
                              out + " 2>/dev/null";
  std::vector<double> counts(functions.size(), -1);
  FILE* annotated = popen(command.c_str(), "r");
  if (annotated == nullptr) return {};
  char line[8192];
  while (std::fgets(line, sizeof line, annotated) != nullptr) {
    // "142,265,972 (44.19%)  file:(anonymous namespace)::count_tavolk(...) [...]": a function's
    // total (it may come once per file its code was inlined from; the largest is the whole).
    std::string digits;
    const char* c = line;
    while (*c == ' ') ++c;
    for (; (*c >= '0' && *c <= '9') || *c == ','; ++c)
      if (*c != ',') digits += *c;
    if (digits.empty()) continue;
    for (std::size_t i = 0; i < functions.size(); ++i) {
      const std::string name = std::string("::") + functions[i] + "(";
      if (std::strstr(c, name.c_str()) != nullptr)
        counts[i] = std::max(counts[i], std::strtod(digits.c_str(), nullptr));
    }
  }
  const int status = pclose(annotated);
  std::remove(out.c_str());
  if (status != 0) return {};
  return counts;
}

// Measures the rows in turns, then each one's peak, and prints them with the first row's
// ratios to each other. True when callgrind counted some row's instructions.
bool measure_and_print(const char* input, std::size_t bytes, std::vector<Row>& rows, int runs) {
  std::vector<Contender> kinds;
  for (const Row& row : rows) kinds.push_back({row.once});
  const std::vector<RunCost> costs = tavolk::bench::median_costs_in_turns(runs, kinds);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].cost = costs[i];
    rows[i].peak_kib = peak_rise_kib(rows[i].once);
    rows[i].instructions = median_instructions(rows[i].once);
  }
  std::vector<const char*> counted;
  for (const Row& row : rows)
    if (row.instructions < 0 && row.counted != nullptr) counted.push_back(row.counted);
  if (!counted.empty()) {
    const std::vector<double> counts = callgrind_instructions(input, counted);
    for (std::size_t i = 0, k = 0; i < rows.size() && !counts.empty(); ++i) {
      if (rows[i].instructions >= 0 || rows[i].counted == nullptr) continue;
      rows[i].instructions = counts[k++];
      rows[i].by_callgrind = rows[i].instructions >= 0;
    }
  }
  const Row& ours = rows[0];
  for (const Row& row : rows) {
    const double mb_per_s = row.cost.ok() && row.cost.wall_ms > 0
                                ? static_cast<double>(bytes) / 1e3 / row.cost.wall_ms
                                : 0;
    const double peak_per_byte =
        static_cast<double>(row.peak_kib) * 1024 / static_cast<double>(bytes);
    char instructions[32] = "n/a";
    if (row.instructions >= 0)
      std::snprintf(instructions, sizeof instructions, "%.1f%s", row.instructions / 1e6,
                    row.by_callgrind ? "*" : "");
    std::printf("%-15s %-26s %9.1f %9.1f %9s %9.0f %8.2f", input, row.who, mb_per_s,
                row.cost.cpu_ms, instructions, row.cost.minor_faults, peak_per_byte);
    if (&row != &ours && row.cost.cpu_ms > 0 && ours.cost.cpu_ms > 0)
      std::printf("   tavolk x%.2f speed (wall x%.2f)", row.cost.cpu_ms / ours.cost.cpu_ms,
                  row.cost.wall_ms / ours.cost.wall_ms);
    std::printf("\n");
  }
  return std::any_of(rows.begin(), rows.end(), [](const Row& row) { return row.by_callgrind; });
}

// The doubles of the inputs above: a console answer's ratios, a search answer's scores and
// vector coordinates, in turn.
std::vector<double> doubles() {
  constexpr std::size_t kDoubles = 200000;
  std::vector<double> out;
  out.reserve(kDoubles);
  for (std::size_t i = 0; out.size() < kDoubles; ++i) {
    out.push_back(static_cast<double>(i) * 0.37);
    out.push_back(1.0 / static_cast<double>(i + 1));
    out.push_back(static_cast<double>((i * 31 + 7) % 1000) / 997.0 - 0.5);
  }
  out.resize(kDoubles);
  return out;
}

[[gnu::noinline]] void write_doubles_append(const std::vector<double>& values, std::string& out) {
  for (double d : values) {
    tavolk::json::append_double(out, d);
    out += ',';
  }
}

[[gnu::noinline]] void write_doubles_writer(const std::vector<double>& values, std::string& out) {
  tavolk::json::Writer writer;
  writer.begin_array();
  for (double d : values) writer.floating(d);
  writer.end_array();
  out = writer.take();
}

[[gnu::noinline]] void write_doubles_to_chars(const std::vector<double>& values, std::string& out) {
  for (double d : values) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
    out += ',';
  }
}

void doubles_table(int runs) {
  const std::vector<double> values = doubles();
  std::string sample;
  write_doubles_append(values, sample);
  const std::size_t bytes = sample.size();
  auto run = [&](void (*write)(const std::vector<double>&, std::string&)) {
    return [&values, bytes, write] {
      std::string out;
      out.reserve(bytes + bytes / 2);
      write(values, out);
      return !out.empty();
    };
  };
  std::vector<Row> rows;
  rows.push_back({"append_double", run(write_doubles_append)});
  rows.push_back({"Writer::floating", run(write_doubles_writer)});
  rows.push_back({"std::to_chars", run(write_doubles_to_chars)});
  measure_and_print("doubles", bytes, rows, runs);
  std::printf("%-15s %zu doubles, %.1f bytes each as append_double writes them\n", "doubles",
              values.size(), static_cast<double>(bytes) / static_cast<double>(values.size()));
}

[[gnu::noinline]] bool count_tavolk(const std::string& text) {
  return tavolk::json::parse(text).has_value();
}

[[gnu::noinline]] bool count_tavolk_in_request(const std::string& text) {
  const tavolk::RequestBudget budget = tavolk::RequestBudget::for_cap();
  tavolk::RequestBudget::Scope scope(budget);
  return tavolk::json::parse(text).has_value();
}

[[gnu::noinline]] bool count_simdjson_fresh(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  return parser.parse(text).get(doc) == simdjson::SUCCESS;
}

[[gnu::noinline]] bool count_simdjson_reused(simdjson::dom::parser& parser,
                                             const std::string& text) {
  simdjson::dom::element doc;
  return parser.parse(text).get(doc) == simdjson::SUCCESS;
}

}  // namespace

void print_header() {
  std::printf("%-15s %-26s %9s %9s %9s %9s %8s\n", "input", "reader", "MB/s", "cpu ms", "M instr",
              "minflt", "peak/B");
}

int main(int argc, char** argv) {
  // "avx2" anywhere among the arguments runs both readers as on a processor without AVX-512:
  // our first pass 32 bytes at a time, simdjson's haswell kernels.
  std::vector<char*> args(argv, argv + argc);
  const auto avx2 = std::find_if(args.begin() + 1, args.end(),
                                 [](const char* a) { return std::strcmp(a, "avx2") == 0; });
  const bool as_avx2 = avx2 != args.end();
  if (as_avx2) {
    args.erase(avx2);
    const auto* haswell = simdjson::get_available_implementations()["haswell"];
    if (haswell == nullptr || !haswell->supported_by_runtime_system() ||
        tavolk::json::detail::widest_block_look() < 32) {
      std::fprintf(stderr, "this processor has no AVX2\n");
      return 2;
    }
    simdjson::get_active_implementation() = haswell;
    tavolk::json::detail::set_block_look(32);
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  const unsigned look = as_avx2 ? 32u : tavolk::json::detail::widest_block_look();
  std::printf("kernels: tavolk's first pass %u bytes at a time, simdjson %s\n", look,
              simdjson::get_active_implementation()->name().c_str());
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  if (argc > 2 && std::strcmp(argv[2], "doubles") == 0) {
    print_header();
    doubles_table(runs);
    return 0;
  }
  const std::vector<Input> all = inputs();
  if (argc > 3 && std::strcmp(argv[2], "instructions") == 0) {
    // One parse of each reader on one input, each in a function of its own, for callgrind.
    for (const Input& in : all) {
      if (in.name != std::string_view(argv[3])) continue;
      simdjson::dom::parser reused;
      simdjson::dom::element doc;
      if (reused.parse(in.text).get(doc) != simdjson::SUCCESS) return 1;
      const bool ok = count_tavolk(in.text) && count_tavolk_in_request(in.text) &&
                      count_simdjson_fresh(in.text) && count_simdjson_reused(reused, in.text);
      std::printf("%s: %s\n", in.name, ok ? "parsed once by each" : "failed");
      return ok ? 0 : 1;
    }
    return 2;
  }
  if (argc > 3 && std::strcmp(argv[2], "profile") == 0) {
    // Our reader alone on one input, `runs` times: for a profiler.
    for (const Input& in : all) {
      if (in.name != std::string_view(argv[3])) continue;
      for (int i = 0; i < runs; ++i)
        if (!tavolk::json::parse(in.text)) return 1;
      return 0;
    }
    return 2;
  }
  print_header();
  simdjson::dom::parser reused;
  // A third argument that names an input reads that input alone.
  const std::string_view only = argc > 2 ? std::string_view(argv[2]) : std::string_view();
  bool by_callgrind = false;
  for (const Input& in : all) {
    if (!only.empty() && only != in.name) continue;
    const std::string& text = in.text;
    std::vector<Row> rows;
    rows.push_back(
        {"parse tavolk", [&] { return tavolk::json::parse(text).has_value(); }, "count_tavolk"});
    // As an engine parses for a request, every block it allocates charged to the request.
    rows.push_back({"parse tavolk, in a request", [&] { return count_tavolk_in_request(text); },
                    "count_tavolk_in_request"});
    rows.push_back({"parse nlohmann", [&] { return !nlohmann::json::parse(text).is_discarded(); }});
    rows.push_back({"parse nlohmann ordered",
                    [&] { return !nlohmann::ordered_json::parse(text).is_discarded(); }});
    rows.push_back({"parse simdjson dom, fresh",
                    [&] {
                      simdjson::dom::parser parser;
                      simdjson::dom::element doc;
                      return parser.parse(text).get(doc) == simdjson::SUCCESS;
                    },
                    "count_simdjson_fresh"});
    rows.push_back({"parse simdjson dom, reused",
                    [&] {
                      simdjson::dom::element doc;
                      return reused.parse(text).get(doc) == simdjson::SUCCESS;
                    },
                    "count_simdjson_reused"});
    by_callgrind |= measure_and_print(in.name, text.size(), rows, runs);
  }
  if (by_callgrind)
    std::printf("* counted by callgrind, in the AVX2 code (valgrind offers no AVX-512)\n");
  if (!only.empty()) return 0;
  std::printf("\n");
  for (const Input& in : all) {
    const std::size_t bytes = in.text.size();
    const Value value = *tavolk::json::parse(in.text);
    const nlohmann::ordered_json peer = nlohmann::ordered_json::parse(in.text);
    std::vector<Row> rows;
    rows.push_back({"write tavolk", [&] { return !tavolk::json::write(value).empty(); }});
    // As a caller that knows the size to expect (a server's answer passed on) writes it.
    rows.push_back({"write tavolk, size hint", [&] {
                      std::string out;
                      out.reserve(bytes);
                      tavolk::json::write_to(out, value);
                      return !out.empty();
                    }});
    rows.push_back({"write nlohmann ordered", [&] { return !peer.dump().empty(); }});
    measure_and_print(in.name, bytes, rows, runs);
  }
  std::printf("\n");
  doubles_table(runs);
  return 0;
}
