// Home-folder paths: connection paths may start with "~/" (or "~\") for the home folder,
// and paths are shown with the home folder shortened back to "~/". The home folder is HOME
// when defined (even empty), else USERPROFILE; both are read on every call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tavolk/core/error.hpp"
#include "tavolk/core/result.hpp"

namespace tavolk {

// Trims Unicode white space and expands a leading "~/" or "~\". Never fails.
std::filesystem::path expand_home(std::string_view text);

// The system's file calls read a path only up to its first NUL byte, so a path holding one
// would name another file than the one shown (a store "s.tvec\0x" would open "s.tvec", and
// its log and lock would collapse onto it). Every path the program takes from a user or a
// profile file passes this check before it reaches the system: InvalidInput
// "path holds a NUL character: " and the path as the user sees it, each NUL shown as "\0".
Result<void> check_path(std::string_view path);
// expand_home of a text that passed check_path.
Result<std::filesystem::path> user_path(std::string_view text);
// The path as the user sees it: "~/" and the rest when it lies below the home folder,
// else the whole path (invalid UTF-8 shown as U+FFFD). Never fails.
std::string display_path(const std::filesystem::path& path);

}  // namespace tavolk
