/*
 * Turns a result grid into CSV or JSON text, finds the user's download folder and writes the text
 * there as a new file. The three steps are separate calls: export_rows makes the content,
 * downloads_folder the folder, and write_export_file takes both with a time for the name. That
 * time is passed in, as unix_millis_now gives it, so the name depends only on the arguments and
 * the files already there.
 */
#include "tavolk/core/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tavolk/core/json/write.hpp"
#include "tavolk/core/paths.hpp"
#include "tavolk/core/profile_files.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk {

namespace {

// Moves i past a run of digits and reports whether there was at least one.
bool digits(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// Only a is lowered, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The whole text is one floating-point number: an optional sign, then digits with an
// optional point and fraction and an optional exponent, or inf / infinity / nan.
bool is_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view word = s.substr(i);
  if (iequals(word, "inf") || iequals(word, "infinity") || iequals(word, "nan")) return true;
  bool before = digits(s, i);
  bool after = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    after = digits(s, i);
  }
  // A digit is needed on one side of the point: "5." and ".5" pass, "." does not.
  if (!before && !after) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(s, i)) return false;
  }
  return i == s.size();
}

// Resolves a value as user-dirs.dirs writes it: with HOME set to /home/u, "$HOME/Files" in quotes
// gives /home/u/Files. Without HOME the result is empty, which downloads_folder takes as no entry.
std::string unquote_user_dir(std::string value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  if (value.starts_with("$HOME")) {
    const char* home = std::getenv("HOME");
    if (!home) return {};
    value = std::string(home) + value.substr(5);
  }
  return value;
}

}  // namespace

// Spreadsheets read a cell starting with =, +, - or @ as a formula, so such a cell gets an
// apostrophe in front, also when blanks precede the sign. Numbers are spared, but the whole cell
// must be one: -5 stays as it is, while -5 kg becomes '-5 kg. Each cell is quoted, with inner
// quotes doubled.
std::string csv_escape_cell(std::string_view cell) {
  std::string_view visible = cell;
  std::size_t i = 0;
  while (i < visible.size()) {
    std::size_t next = i;
    if (!is_unicode_whitespace(next_code_point(visible, next))) break;
    i = next;
  }
  bool apostrophe = false;
  if (i < visible.size()) {
    char first = visible[i];
    if ((first == '=' || first == '+' || first == '-' || first == '@') && !is_number(cell))
      apostrophe = true;
  }
  std::string out = "\"";
  if (apostrophe) out += '\'';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Row widths are checked before anything is written, so no partial text comes back. A null cell
// becomes an empty quoted cell in CSV, where it looks the same as empty text; JSON keeps the two
// apart as null and "".
Result<std::string> export_rows(std::string_view format, const std::vector<std::string>& columns,
                                const std::vector<std::vector<ExportCell>>& rows) {
  for (const auto& row : rows)
    if (row.size() != columns.size())
      return fail(CoreError::invalid_input("Result rows do not match their columns"));
  if (format == "csv") {
    std::string out;
    auto line = [&](auto&& cells) {
      bool first = true;
      for (const auto& cell : cells) {
        if (!first) out += ',';
        first = false;
        out += csv_escape_cell(cell);
      }
      out += "\r\n";
    };
    line(columns);
    for (const auto& row : rows) {
      std::vector<std::string_view> cells;
      for (const ExportCell& cell : row) cells.push_back(cell ? std::string_view(*cell) : "");
      line(cells);
    }
    return out;
  }
  if (format == "json") {
    json::Array column_values(columns.begin(), columns.end());
    json::Array row_values;
    for (const auto& row : rows) {
      json::Array cells;
      for (const ExportCell& cell : row) cells.push_back(cell ? json::Value(*cell) : json::Value());
      row_values.push_back(json::Value(std::move(cells)));
    }
    json::Object grid;
    grid.set("columns", json::Value(std::move(column_values)));
    grid.set("rows", json::Value(std::move(row_values)));
    return export_json_text(json::Value(std::move(grid)));
  }
  return fail(CoreError::invalid_input("Choose CSV or JSON"));
}

std::string export_json_text(const json::Value& value) {
  return json::write(value, json::Style::Pretty);
}

// Tries the environment variable, then user-dirs.dirs in the configuration folder, then Downloads
// under HOME. An unreadable file simply yields no lines, and an entry that resolves to nothing is
// passed over. The folder need not exist yet; write_export_file creates it.
Result<std::filesystem::path> downloads_folder() {
  if (const char* dir = std::getenv("XDG_DOWNLOAD_DIR"); dir && *dir)
    return std::filesystem::path(dir);
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::filesystem::path(home) / ".config";
  }
  if (!config.empty()) {
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("XDG_DOWNLOAD_DIR=")) continue;
      // 17 is the length of "XDG_DOWNLOAD_DIR=".
      std::string value = unquote_user_dir(line.substr(17));
      if (!value.empty()) return std::filesystem::path(value);
    }
  }
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / "Downloads";
  return fail(CoreError::invalid_input("unknown path"));
}

std::uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<std::string> write_export_file(const std::filesystem::path& folder,
                                      std::string_view extension, std::string_view content,
                                      std::uint64_t now_ms) {
  TAVOLK_CHECK(check_path(folder.native()));
  auto failed = [](int error, const std::filesystem::path& where) {
    return fail(CoreError(IoError::from_errno(error)).in_file(where.string()));
  };
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return failed(ec.value(), folder);
  for (int n = 0; n < 1000; ++n) {
    std::filesystem::path path = folder / ("result-" + std::to_string(now_ms) + "-" +
                                           std::to_string(n) + "." + std::string(extension));
    // O_EXCL makes creation fail if the name is taken, so an existing file is never overwritten;
    // the loop then goes from result-5-0.csv to result-5-1.csv, up to 999.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return failed(errno, path);
    }
    // A half-written export must not stay behind looking like a finished one.
    auto abandon = [&](int error) {
      ::close(fd);
      ::unlink(path.c_str());
      return failed(error, path);
    };
    if (int error = write_all(fd, content); error != 0) return abandon(error);
    // Delayed write errors, such as a full disk, can surface only here, so success is not reported
    // before it.
    if (::fsync(fd) != 0) return abandon(errno);
    // Linux releases the descriptor even when close fails, so abandon, which would close it again,
    // is not used. errno is saved before unlink can change it.
    if (::close(fd) != 0) {
      int error = errno;
      ::unlink(path.c_str());
      return failed(error, path);
    }
    return path.string();
  }
  return fail(CoreError::invalid_input("Could not choose a unique export file name"));
}

}  // namespace tavolk
