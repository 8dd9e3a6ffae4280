// Home-folder paths: connection paths may start with "~/" (or "~\") for the home folder,
// and paths are shown with the home folder shortened back to "~/". The home folder is HOME
// when defined (even empty), else USERPROFILE; both are read on every call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavolk {

// Trims Unicode white space and expands a leading "~/" or "~\". Never fails.
std::filesystem::path expand_home(std::string_view text);
// The path as the user sees it: "~/" and the rest when it lies below the home folder,
// else the whole path (invalid UTF-8 shown as U+FFFD). Never fails.
std::string display_path(const std::filesystem::path& path);

}  // namespace tavolk
