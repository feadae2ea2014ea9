#include "perch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "fatal.hpp"

namespace {

using Env = std::optional<std::string>;

// Sets the three data-folder variables for one case and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(Env home, Env local, Env profile) {
    for (const char* n : kNames) saved_[idx(n)] = get(n);
    put("QEV_HOME", home);
    put("LOCALAPPDATA", local);
    put("USERPROFILE", profile);
  }
  ~ScopedEnv() {
    for (const char* n : kNames) put(n, saved_[idx(n)]);
  }

 private:
  static constexpr const char* kNames[] = {"QEV_HOME", "LOCALAPPDATA", "USERPROFILE"};
  static size_t idx(const char* n) {
    for (size_t i = 0; i < 3; ++i)
      if (std::string(kNames[i]) == n) return i;
    return 0;
  }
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
  Env saved_[3];
};

}  // namespace

TEST(Perch, DataHomeRules) {
  struct Case {
    const char* what;
    Env home, local, profile;
    Env expected;  // nullopt: the fatal error
  };
  const Env none;
  const Case cases[] = {
      {"QEV_HOME taken exactly", "/q/home", "/l", "/u", "/q/home"},
      {"QEV_HOME a single space", " ", "/l", "/u", " "},
      {"QEV_HOME relative stays relative", "rel/dir", none, none, "rel/dir"},
      {"QEV_HOME alone, others not looked at", "/q", none, none, "/q"},
      {"QEV_HOME empty falls through", "", "/l", "/u", "/l/qev-core"},
      {"QEV_HOME not UTF-8 counts as unset", "/q\xff", "/l", none, "/l/qev-core"},
      {"LOCALAPPDATA joined", none, "/l", "/u", "/l/qev-core"},
      {"LOCALAPPDATA trailing separator not doubled", none, "/l/", none, "/l/qev-core"},
      {"LOCALAPPDATA empty falls to USERPROFILE", none, "", "/u", "/u/AppData/Local/qev-core"},
      {"LOCALAPPDATA not UTF-8 counts as unset", none, "/l\xc3", "/u", "/u/AppData/Local/qev-core"},
      {"USERPROFILE trailing separator", none, none, "/u/", "/u/AppData/Local/qev-core"},
      {"both empty gives a relative path", none, "", "", "AppData/Local/qev-core"},
      {"none set", none, none, none, none},
      {"QEV_HOME empty, none else", "", none, none, none},
      {"LOCALAPPDATA empty, USERPROFILE unset", none, "", none, none},
      {"USERPROFILE not UTF-8", none, none, "\xfe", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env(c.home, c.local, c.profile);
    if (c.expected) {
      EXPECT_EQ(qev::perch::data_home().native(), *c.expected);
    } else {
      try {
        (void)qev::perch::data_home();
        ADD_FAILURE() << "expected a fatal error";
      } catch (const qev::FatalError& e) {
        EXPECT_STREQ(e.what(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
      }
    }
  }
}

TEST(Perch, DefaultDataHomeIgnoresQevHome) {
  ScopedEnv env("/q", "/l", "/u");
  EXPECT_EQ(qev::perch::default_data_home().native(), "/l/qev-core");
  ScopedEnv only_home("/q", std::nullopt, std::nullopt);
  EXPECT_THROW((void)qev::perch::default_data_home(), qev::FatalError);
}

TEST(Perch, FilePathsAndFreshReads) {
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
  EXPECT_EQ(qev::perch::join("a", "b").native(), "a/b");
  EXPECT_EQ(qev::perch::join("a/", "b").native(), "a/b");
  EXPECT_EQ(qev::perch::join("", "b").native(), "b");
  EXPECT_EQ(qev::perch::join("/", "b").native(), "/b");
}
