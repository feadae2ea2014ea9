/*
 * Checks how perch picks the data folder. data_home takes the first usable of QEV_HOME,
 * LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME and HOME, each with its own suffix, and throws
 * FatalError when none is usable. default_data_home follows the same order without QEV_HOME. The
 * identity file paths are built from the data folder anew on every call. ScopedEnv fixes all five
 * variables for one case and restores them afterwards, so no case sees another's settings.
 */
#include "store/perch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "proto/fatal.hpp"

namespace {

using Env = std::optional<std::string>;

// Sets the data-folder variables for one case and restores them afterwards: the three of every
// platform, then the two Linux ones (unset unless given).
class ScopedEnv {
 public:
  // All five names are saved and then either set or unset, so a variable not passed is cleared
  // rather than inherited from the process.
  ScopedEnv(Env home, Env local, Env profile, Env xdg = std::nullopt, Env user_home = std::nullopt) {
    const Env values[kCount] = {home, local, profile, xdg, user_home};
    for (size_t i = 0; i < kCount; ++i) {
      saved_[i] = get(kNames[i]);
      put(kNames[i], values[i]);
    }
  }
  // Restores every saved value, unsetting the names that were unset before.
  ~ScopedEnv() {
    for (size_t i = 0; i < kCount; ++i) put(kNames[i], saved_[i]);
  }

 private:
  static constexpr size_t kCount = 5;
  static constexpr const char* kNames[kCount] = {"QEV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"};
  static Env get(const char* n) {
    const char* v = std::getenv(n);
    return v ? Env(v) : std::nullopt;
  }
  static void put(const char* n, const Env& v) {
    if (v) {
      ::setenv(n, v->c_str(), 1);
    } else {
      ::unsetenv(n);
    }
  }
  // Holds the values from before construction, nullopt where a variable was unset, indexed like
  // kNames.
  Env saved_[kCount];
};

}  // namespace

TEST(Perch, DataHomeRules) {
  struct Case {
    const char* what;
    Env home, local, profile, xdg, user_home;
    Env expected;  // nullopt: the fatal error
  };
  const Env none;
  // QEV_HOME is used verbatim when non-empty, even as a single space or a relative path.
  // LOCALAPPDATA gets qev-core, USERPROFILE gets AppData/Local/qev-core, XDG_DATA_HOME must be
  // absolute and gets qev-core, and HOME gets .local/share/qev-core. Empty or non-UTF-8 values are
  // passed over, and a trailing separator is not doubled.
  const Case cases[] = {
      {"QEV_HOME taken exactly", "/q/home", "/l", "/u", "/x", "/h", "/q/home"},
      {"QEV_HOME a single space", " ", "/l", "/u", none, none, " "},
      {"QEV_HOME relative stays relative", "rel/dir", none, none, none, none, "rel/dir"},
      {"QEV_HOME alone, others not looked at", "/q", none, none, none, none, "/q"},
      {"QEV_HOME empty falls through", "", "/l", "/u", none, none, "/l/qev-core"},
      {"QEV_HOME not UTF-8 counts as unset", "/q\xff", "/l", none, none, none, "/l/qev-core"},
      {"LOCALAPPDATA joined", none, "/l", "/u", none, none, "/l/qev-core"},
      {"LOCALAPPDATA before the Linux variables", none, "/l", none, "/x", "/h", "/l/qev-core"},
      {"LOCALAPPDATA trailing separator not doubled", none, "/l/", none, none, none, "/l/qev-core"},
      {"LOCALAPPDATA empty falls to USERPROFILE", none, "", "/u", none, none, "/u/AppData/Local/qev-core"},
      {"LOCALAPPDATA not UTF-8 counts as unset", none, "/l\xc3", "/u", none, none, "/u/AppData/Local/qev-core"},
      {"USERPROFILE trailing separator", none, none, "/u/", none, none, "/u/AppData/Local/qev-core"},
      {"USERPROFILE before the Linux variables", none, none, "/u", "/x", "/h", "/u/AppData/Local/qev-core"},
      {"both empty gives a relative path", none, "", "", "/x", "/h", "AppData/Local/qev-core"},
      {"XDG_DATA_HOME joined", none, none, none, "/x/data", "/h", "/x/data/qev-core"},
      {"XDG_DATA_HOME trailing separator", none, none, none, "/x/", "/h", "/x/qev-core"},
      {"XDG_DATA_HOME empty falls to HOME", none, none, none, "", "/h", "/h/.local/share/qev-core"},
      {"XDG_DATA_HOME relative is ignored", none, none, none, "rel", "/h", "/h/.local/share/qev-core"},
      {"XDG_DATA_HOME not UTF-8 counts as unset", none, none, none, "/x\xff", "/h", "/h/.local/share/qev-core"},
      {"only HOME set", none, none, none, none, "/home/u", "/home/u/.local/share/qev-core"},
      {"HOME trailing separator", none, none, none, none, "/home/u/", "/home/u/.local/share/qev-core"},
      {"LOCALAPPDATA empty, only HOME else", none, "", none, none, "/h", "/h/.local/share/qev-core"},
      {"none set", none, none, none, none, none, none},
      {"QEV_HOME empty, none else", "", none, none, none, none, none},
      {"LOCALAPPDATA empty, USERPROFILE unset", none, "", none, none, none, none},
      {"USERPROFILE not UTF-8", none, none, "\xfe", none, none, none},
      {"HOME empty", none, none, none, none, "", none},
      {"XDG_DATA_HOME relative, HOME unset", none, none, none, "rel", none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env(c.home, c.local, c.profile, c.xdg, c.user_home);
    // Every fatal case must throw FatalError with one fixed message that names all five variables.
    if (c.expected) {
      EXPECT_EQ(qev::perch::data_home().native(), *c.expected);
    } else {
      try {
        (void)qev::perch::data_home();
        ADD_FAILURE() << "expected a fatal error";
      } catch (const qev::FatalError& e) {
        EXPECT_STREQ(e.what(), "no data folder: set QEV_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME (absolute) or HOME");
      }
    }
  }
}

TEST(Perch, DefaultDataHomeIgnoresQevHome) {
  // default_data_home ignores QEV_HOME even when it is set, and throws when nothing else is set.
  // The nested ScopedEnv objects are destroyed in reverse order, so each one restores what the
  // previous one set.
  ScopedEnv env("/q", "/l", "/u");
  EXPECT_EQ(qev::perch::default_data_home().native(), "/l/qev-core");
  ScopedEnv only_home("/q", std::nullopt, std::nullopt);
  EXPECT_THROW((void)qev::perch::default_data_home(), qev::FatalError);
  ScopedEnv linux_home("/q", std::nullopt, std::nullopt, std::nullopt, "/h");
  EXPECT_EQ(qev::perch::default_data_home().native(), "/h/.local/share/qev-core");
}

TEST(Perch, FilePathsAndFreshReads) {
  // identity_dir is the data home joined with identity, and the three files sit inside it.
  ScopedEnv env("/data/q", std::nullopt, std::nullopt);
  EXPECT_EQ(qev::perch::identity_dir().native(), "/data/q/identity");
  EXPECT_EQ(qev::perch::epoch_path().native(), "/data/q/identity/epoch");
  EXPECT_EQ(qev::perch::roster_path().native(), "/data/q/identity/roster.json");
  EXPECT_EQ(qev::perch::subnet_path().native(), "/data/q/identity/subnet.json");
  // Nothing is cached: a change takes effect at the next call.
  ::setenv("QEV_HOME", "/other/", 1);
  EXPECT_EQ(qev::perch::roster_path().native(), "/other/identity/roster.json");
}

TEST(Perch, Join) {
  // join drops one trailing separator from the base. An empty base gives the bare name, and "/"
  // stays the root.
  EXPECT_EQ(qev::perch::join("a", "b").native(), "a/b");
  EXPECT_EQ(qev::perch::join("a/", "b").native(), "a/b");
  EXPECT_EQ(qev::perch::join("", "b").native(), "b");
  EXPECT_EQ(qev::perch::join("/", "b").native(), "/b");
}
