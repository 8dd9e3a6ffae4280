#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tavolk/core/paths.hpp"

namespace tavolk {
namespace {

// Sets HOME and USERPROFILE for one test and puts them back afterwards.
class HomeEnvironment {
 public:
  HomeEnvironment(std::optional<std::string> home, std::optional<std::string> profile) {
    save("HOME", saved_home_);
    save("USERPROFILE", saved_profile_);
    apply("HOME", home);
    apply("USERPROFILE", profile);
  }
  ~HomeEnvironment() {
    apply("HOME", saved_home_);
    apply("USERPROFILE", saved_profile_);
  }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::optional<std::string> saved_home_, saved_profile_;
};

TEST(ExpandHome, Cases) {
  struct Case {
    std::optional<std::string> home, profile;
    const char* text;
    const char* expanded;
  } cases[] = {
      {"/home/me", {}, "~/keys/id_ed25519", "/home/me/keys/id_ed25519"},
      {"/home/me", {}, " \t~\\db.sqlite\u00a0 ", "/home/me/db.sqlite"},
      {"/home/me/", {}, "~/x", "/home/me/x"},
      {"/home/me", {}, "~", "~"},
      {"/home/me", {}, "~me/x", "~me/x"},
      {"/home/me", {}, "a/~/b", "a/~/b"},
      {"/home/me", {}, "~/", "~/"},
      {"/home/me", {}, "~//etc/x", "/etc/x"},
      {{}, "/users/p", "~/x", "/users/p/x"},
      {{}, {}, "~/x", "~/x"},
      {"", {}, "~/x", "x"},
      {"/home/me", {}, "  /data/app.db  ", "/data/app.db"},
  };
  for (const Case& c : cases) {
    HomeEnvironment env(c.home, c.profile);
    EXPECT_EQ(expand_home(c.text).native(), c.expanded) << c.text;
  }
}

TEST(DisplayPath, Cases) {
  struct Case {
    std::optional<std::string> home;
    const char* path;
    const char* shown;
  } cases[] = {
      {"/home/me", "/home/me/data/app.db", "~/data/app.db"},
      {"/home/me/", "/home/me//./data/app.db", "~/data/app.db"},
      {"/home/me", "/home/me", "~/"},
      {"/home/al", "/home/alice/db.sqlite", "/home/alice/db.sqlite"},
      {"/home/Me", "/home/me/x", "/home/me/x"},
      {{}, "/home/me/x", "/home/me/x"},
      {"", "data/x.db", "~/data/x.db"},
      {"/home/me", "/tmp/\xff.db", "/tmp/\xef\xbf\xbd.db"},
  };
  for (const Case& c : cases) {
    HomeEnvironment env(c.home, std::nullopt);
    EXPECT_EQ(display_path(c.path), c.shown) << c.path;
  }
}

}  // namespace
}  // namespace tavolk
