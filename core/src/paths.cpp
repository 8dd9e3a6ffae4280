/*
 * Converts between the paths a user types and the paths shown back to them, with "~/" standing for
 * the home folder. Input goes through user_path(), which refuses NUL characters before
 * expand_home() puts the home folder in. display_path() goes the other way, comparing whole
 * components and replacing malformed UTF-8. Both directions read the environment on each call.
 */
#include "tavolk/core/paths.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include "tavolk/core/text.hpp"

namespace tavolk {

namespace {

// A variable that is set but empty still counts, so an empty HOME hides USERPROFILE.
std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  if (const char* profile = std::getenv("USERPROFILE")) return std::string(profile);
  return std::nullopt;
}

// Components of a path: "/" separates, repeated separators and "." are ignored.
struct Component {
  std::string_view text;
  std::size_t end;  // offset just past the component in the whole text
};

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".") out.push_back({part, i});
  }
  return out;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    if (c == 0xfffd && !(i - start == 3 && text.substr(start, 3) == "\xef\xbf\xbd")) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::filesystem::path expand_home(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  // Only a leading "~/" or "~\" is expanded; "~" alone, "~name" and a bare "~/" come back as
  // typed, apart from the trimming.
  if (trimmed.size() >= 2 && trimmed[0] == '~' && (trimmed[1] == '/' || trimmed[1] == '\\')) {
    std::string_view rest = trimmed.substr(2);
    if (auto home = home_folder(); home && !rest.empty()) {
      // What follows "~/" is itself absolute here and replaces the home folder: "~//etc" gives
      // "/etc".
      if (rest.front() == '/') return std::filesystem::path(std::string(rest));
      if (home->empty()) return std::filesystem::path(std::string(rest));
      if (home->back() == '/') return std::filesystem::path(*home + std::string(rest));
      return std::filesystem::path(*home + "/" + std::string(rest));
    }
  }
  return std::filesystem::path(std::string(trimmed));
}

Result<void> check_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  std::string shown = display_path(std::filesystem::path(std::string(path)));
  std::string visible;
  // Each NUL becomes the two characters \0, since a raw one could cut the message short wherever
  // it is handled as a C string.
  for (char c : shown) visible += c == '\0' ? std::string("\\0") : std::string(1, c);
  return fail(CoreError::invalid_input("path holds a NUL character: " + visible));
}

Result<std::filesystem::path> user_path(std::string_view text) {
  TAVOLK_CHECK(check_path(text));
  return expand_home(text);
}

std::string display_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  auto home = home_folder();
  if (home) {
    std::vector<Component> base = components(*home);
    std::vector<Component> full = components(text);
    bool below = base.size() <= full.size();
    // Whole components are compared, so with home "/home/u" the path "/home/user" is not taken to
    // be below it.
    for (std::size_t i = 0; below && i < base.size(); ++i) below = base[i].text == full[i].text;
    // An absolute home folder never matches a relative path, and the other way round.
    bool home_absolute = !home->empty() && home->front() == '/';
    bool path_absolute = !text.empty() && text.front() == '/';
    if (below && (base.empty() || home_absolute == path_absolute)) {
      // The offset points into the original text, just past the last home component. For home
      // "/home/u" and "/home/u/./a/" it is 7, the rest "/./a/" is stripped to "a", and the result
      // is "~/a". The home folder itself gives "~/".
      std::size_t offset = base.empty() ? 0 : full[base.size() - 1].end;
      std::string_view rest = std::string_view(text).substr(offset);
      // Separators and "." components between the home folder and the rest are dropped.
      for (;;) {
        if (!rest.empty() && rest.front() == '/') {
          rest.remove_prefix(1);
        } else if (rest == "." || rest.starts_with("./")) {
          rest.remove_prefix(1);
        } else {
          break;
        }
      }
      while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      return "~/" + valid_utf8(rest);
    }
  }
  return valid_utf8(text);
}

}  // namespace tavolk
