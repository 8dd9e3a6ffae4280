// Argument decoding and the reply forms shared by every command.
#include "commands.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::app::commands {

// The unnamed pointer only selects the overload for the wanted type. Arguments::read passes a null
// one, so no overload may dereference it.
json::Read<std::string> decode(json::Source& in, std::string*) {
  return in.string();
}

json::Read<bool> decode(json::Source& in, bool*) {
  return in.boolean();
}

json::Read<json::Value> decode(json::Source& in, json::Value*) {
  return in.any();
}

json::Read<std::vector<std::string>> decode(json::Source& in, std::vector<std::string>*) {
  std::vector<std::string> out;
  // A single element that is not a text fails the whole argument; the texts collected so far are
  // discarded with `out`.
  TAVOLK_CHECK(in.sequence("a sequence", [&](json::Source& element) -> json::Read<void> {
    out.push_back(TAVOLK_TRY(element.string()));
    return {};
  }));
  return out;
}

// A grid cell is a text or null; a number, a boolean, an array or an object is refused, so
// nothing but text ever reaches an export file.
json::Read<ExportGrid> decode(json::Source& in, ExportGrid*) {
  ExportGrid rows;
  TAVOLK_CHECK(in.sequence("a sequence", [&](json::Source& row_source) -> json::Read<void> {
    std::vector<ExportCell> row;
    // A refused cell ends its row, and this check passes the failure on through the outer
    // sequence, so no partial grid is returned. Rows may differ in length: [["a", null], []] gives
    // one row of two cells and one empty row.
    TAVOLK_CHECK(row_source.sequence("a sequence", [&](json::Source& cell) -> json::Read<void> {
      // A cell that is not null is read again as a text, which is where numbers, booleans, arrays
      // and objects are refused.
      if (TAVOLK_TRY(cell.null())) {
        row.emplace_back();
      } else {
        row.emplace_back(TAVOLK_TRY(cell.string()));
      }
      return {};
    }));
    rows.push_back(std::move(row));
    return {};
  }));
  return rows;
}

json::Read<ConnectionConfig> decode(json::Source& in, ConnectionConfig*) {
  return read_connection_config(in);
}

json::Read<HostKey> decode(json::Source& in, HostKey*) {
  return read_host_key(in);
}

json::Read<SavedQuery> decode(json::Source& in, SavedQuery*) {
  return read_saved_query(in);
}

json::Read<std::vector<Organization>> decode(json::Source& in, std::vector<Organization>*) {
  return read_organization_list(in);
}

json::Read<WebviewState> decode(json::Source& in, WebviewState*) {
  return read_webview_state(in);
}

std::string Arguments::missing_key_message(std::string_view key) const {
  return "command " + std::string(command_) + " missing required key " + std::string(key);
}

// For `delete_connection` without its `id`, the full text is "invalid args `id` for command
// `delete_connection`: command delete_connection missing required key id".
std::string Arguments::frame(std::string_view key, const std::string& message) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
         "`: " + message;
}

CommandOutcome bridge_failure(std::string text) {
  return CommandOutcome::failure(json::Value(std::move(text)));
}

CommandOutcome command_failure(CoreError error) {
  return CommandOutcome::failure(command_error_to_value(command_error_from(std::move(error))));
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  // The loop has no step of its own: next_code_point must move `i` past the bytes it read. The
  // reserved size is only a starting point, since an invalid byte replaced by U+FFFD takes three
  // bytes in the result.
  for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
  return out;
}

}  // namespace tavolk::app::commands
