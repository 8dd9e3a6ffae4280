/*
 * Checks how the path functions expand a leading ~ to the home folder, shorten a path back for
 * display, and refuse text holding a NUL. The tests walk tables of cases under a HomeEnvironment,
 * so results don't depend on the machine's own home folder. The environment belongs to the whole
 * process, so these tests must not run beside threads that read or change it.
 */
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
  // An empty slot means the variable was unset, which apply turns back into unsetenv rather than
  // an empty string.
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

// A tilde is expanded when a separator and further text follow it, so ~ and ~/ stay as they are.
// In ~//etc/x the remainder /etc/x is absolute and replaces the home folder instead of being
// joined to it. An empty HOME still counts as set and gives the relative path x.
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

// The home prefix is matched by whole path components, so /home/al does not match /home/alice. A
// byte that is not valid UTF-8 is shown as U+FFFD, the bytes ef bf bd.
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

TEST(UserPath, RefusesAPathHoldingNul) {
  HomeEnvironment env("/home/me", std::nullopt);
  struct Case {
    // Table entries holding a NUL give their length, since a bare literal would stop at the first
    // NUL: 12 characters, the NUL and 4 more make 17.
    std::string text;
    const char* refusal;  // after "invalid input: "; null when accepted
    const char* expanded;
  } cases[] = {
      {"~/store.tvec", nullptr, "/home/me/store.tvec"},
      {std::string("~/store.tvec\0junk", 17), "path holds a NUL character: ~/store.tvec\\0junk",
       nullptr},
      {std::string("\0", 1), "path holds a NUL character: \\0", nullptr},
      {std::string("/data/a\0\0b", 10), "path holds a NUL character: /data/a\\0\\0b", nullptr},
  };
  for (const Case& c : cases) {
    auto path = user_path(c.text);
    EXPECT_EQ(bool(check_path(c.text)), c.refusal == nullptr);
    if (c.refusal) {
      ASSERT_FALSE(path);
      EXPECT_EQ(core_error_display(path.error()), std::string("invalid input: ") + c.refusal);
    } else {
      ASSERT_TRUE(path);
      EXPECT_EQ(path->native(), c.expanded);
    }
  }
}

}  // namespace
}  // namespace tavolk
