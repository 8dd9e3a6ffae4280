/*
 * Answers questions about the system from uname, fixed Linux values and the locale variables.
 */
#include "shell/os_info.hpp"

#include <sys/utsname.h>

#include <cstdlib>

namespace tavolk::app {

std::string os_arch() {
  struct utsname name {};
  if (::uname(&name) != 0) return "x86_64";
  return name.machine;
}

std::string os_family() {
  return "unix";
}

std::string os_type() {
  return "linux";
}

std::string os_platform() {
  return "linux";
}

std::string os_exe_extension() {
  return "";
}

std::string os_version() {
  struct utsname name {};
  if (::uname(&name) != 0) return "";
  return name.release;
}

// Cuts the encoding and modifier before testing, so "C.UTF-8" becomes "C" and gives nullopt.
std::optional<std::string> bcp47_from_posix_locale(std::string_view locale) {
  const std::size_t end = locale.find_first_of(".@");
  std::string tag(locale.substr(0, end));
  if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::optional<std::string> os_locale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The first non-empty variable decides, even when it yields nullopt: LC_ALL=C hides
    // LANG=de_DE.UTF-8.
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return bcp47_from_posix_locale(value);
  }
  return std::nullopt;
}

}  // namespace tavolk::app
