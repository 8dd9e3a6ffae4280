// Export of result grids and JSON values into new files under the user's Downloads folder
// ("Tavolk" inside it). Rendering is pure; writing creates a new file that never replaces an
// existing one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk {

using ExportCell = std::optional<std::string>;  // a text, or null

// The file content of a grid as "csv" or "json". Fails with InvalidInput "Result rows do
// not match their columns" (checked first) or "Choose CSV or JSON".
Result<std::string> export_rows(std::string_view format, const std::vector<std::string>& columns,
                                const std::vector<std::vector<ExportCell>>& rows);

// The quoted CSV text of one cell. A cell that a spreadsheet would read as a formula (its
// first visible character is "=", "+", "-" or "@" and it is not a number) gets an
// apostrophe after the opening quote.
std::string csv_escape_cell(std::string_view cell);

// The pretty JSON text of an exported value.
std::string export_json_text(const json::Value& value);

// The user's Downloads folder: XDG_DOWNLOAD_DIR from the environment or user-dirs.dirs,
// else $HOME/Downloads; InvalidInput "unknown path" when none can be found.
Result<std::filesystem::path> downloads_folder();

// Writes `content` to a new file "result-<ms>-<n>.<extension>" (n from 0 to 999) in
// `folder`, creating the folder first; answers the file's full path. The file is flushed
// to disk before the path is answered, and a failed write removes the file it created.
// `now_ms` is read once per export (injectable for tests).
Result<std::string> write_export_file(const std::filesystem::path& folder,
                                      std::string_view extension, std::string_view content,
                                      std::uint64_t now_ms);

// Milliseconds since 1970 from the system clock (0 before 1970).
std::uint64_t unix_millis_now();

}  // namespace tavolk
