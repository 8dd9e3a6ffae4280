// The export commands: a result grid as CSV or JSON, or any JSON value, into a new file of
// the "Tavolk" folder under the Downloads folder. They need neither the profile nor a lock.
#include "commands.hpp"

namespace tavolk::app::commands {
namespace {

inline constexpr std::string_view kExportFolderName = "Tavolk";

// The folder is resolved here; the file is created, written and flushed by
// write_export_file, which removes a file it could not finish. The command task already runs
// on the blocking pool.
Result<std::string> export_directory(AppState& state, std::string_view content,
                                     std::string_view extension) {
  std::filesystem::path downloads =
      state.downloads_dir ? *state.downloads_dir : TAVOLK_TRY(downloads_folder());
  return write_export_file(downloads / kExportFolderName, extension, content, state.export_clock());
}

CommandOutcome path_reply(Result<std::string> path) {
  if (!path) return command_failure(std::move(path).error());
  return CommandOutcome::answer(json::Value(path_text(std::filesystem::path(*path))));
}

}  // namespace

CommandOutcome export_results(AppState& state, const Arguments& args) {
  std::string format;
  std::vector<std::string> columns;
  ExportGrid rows;
  if (auto bad = args.required("format", format)) return bridge_failure(std::move(*bad));
  if (auto bad = args.required("columns", columns)) return bridge_failure(std::move(*bad));
  if (auto bad = args.required("rows", rows)) return bridge_failure(std::move(*bad));

  auto content = export_rows(format, columns, rows);
  if (!content) return command_failure(std::move(content).error());
  return path_reply(export_directory(state, *content, format));
}

CommandOutcome export_json(AppState& state, const Arguments& args) {
  json::Value value;
  if (auto bad = args.required("value", value)) return bridge_failure(std::move(*bad));
  return path_reply(export_directory(state, export_json_text(value), "json"));
}

}  // namespace tavolk::app::commands
