// What the page may learn about the system through the OS-information host commands. The
// host name is deliberately not among them.
//
// Thread safety: pure reads of the environment and uname; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavolk::app {

std::string os_arch();           // "x86_64" (the machine uname reports)
std::string os_family();         // "unix"
std::string os_type();           // "linux"
std::string os_platform();       // "linux"
std::string os_exe_extension();  // "" on Linux
std::string os_version();        // the kernel release, "6.1.0-18-amd64"

// The user's locale as a BCP 47 tag ("en-US") from LC_ALL, LC_MESSAGES or LANG, in that
// order; nullopt for "C", "POSIX" or when none is set.
std::optional<std::string> os_locale();

// The same rule over a given POSIX locale text ("de_DE.UTF-8@euro" -> "de-DE").
std::optional<std::string> bcp47_from_posix_locale(std::string_view locale);

}  // namespace tavolk::app
