/*
 * Tests how a machine identifier is derived. A readable machine GUID is trimmed, checked for
 * length and UTF-8, and hashed with hash_guid. When no GUID is usable, machine_id falls back to an
 * identifier file in the data folder, reading it if present or creating it. DataHome gives each
 * test a fresh temporary folder and points QEV_HOME at it, restoring the variable afterwards. The
 * fault cases use the text module's read-fault hook to check that a file which exists but cannot
 * be read yields nothing and is left as it was.
 */
#include "daemon/machine/machineid.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/machine/release.hpp"
#include "store/text.hpp"

namespace fs = std::filesystem;
using namespace qev::machineid;

namespace {

// A fresh data folder behind QEV_HOME for the duration of a test.
class DataHome {
 public:
  // mkdtemp fills in the XXXXXX of tmpl in place, so root_ takes the folder it created. The old
  // QEV_HOME is kept so the destructor can put it back.
  DataHome() {
    std::string tmpl = (fs::temp_directory_path() / "qev-machineid-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    if (const char* old = std::getenv("QEV_HOME")) saved_ = old;
    ::setenv("QEV_HOME", root_.c_str(), 1);
  }
  // Restores or clears QEV_HOME before deleting the folder, so a later test never sees a path that
  // no longer exists.
  ~DataHome() {
    if (saved_) {
      ::setenv("QEV_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("QEV_HOME");
    }
    fs::remove_all(root_);
  }
  const fs::path& root() const { return root_; }
  fs::path id_file() const { return root_ / "identity" / "machine-id"; }
  // This path is never created, so machine_guid and machine_id find no GUID there and go on to the
  // identifier file.
  fs::path no_guid() const { return root_ / "no-such-guid"; }

 private:
  fs::path root_;
  std::optional<std::string> saved_;
};

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An identifier file written by the code must be exactly 64 lowercase hex characters, with no
// trailing line feed.
bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Expected hash_guid result for the text abc-123. Every GUID and file case that trims to that text
// must give it.
const char* kAbcId = "e494ed410422a11316e5e76638ed9e872198090bba60eb893db7b1c430cdd610";  // "qev-machine-id:abc-123"

}  // namespace

TEST(MachineId, HashGuid) {
  EXPECT_EQ(hash_guid("abc-123"), kAbcId);
  // Surrounding spaces, tabs and CR LF are trimmed before hashing, so the result matches the bare
  // text.
  EXPECT_EQ(hash_guid(" \tabc-123\r\n"), kAbcId);
  EXPECT_EQ(hash_guid(""), "d636eff4da149604751b47b46d3082d43f4935a894e03fc9579ed3d082841e15");
}

TEST(MachineId, FromTheMachineGuid) {
  DataHome home;
  const fs::path guid = home.root() / "guid";
  for (const char* content : {"abc-123", "abc-123\n", "  abc-123 \r\n"}) {
    SCOPED_TRACE(content);
    put(guid, content);
    EXPECT_EQ(machine_guid(guid), "abc-123");
    EXPECT_EQ(machine_id(guid), kAbcId);
  }
  EXPECT_FALSE(fs::exists(home.id_file()));  // the file is neither read nor created
}

TEST(MachineId, GuidReadRules) {
  DataHome home;
  const fs::path guid = home.root() / "guid";
  std::string astral;  // 64 x U+1F600: 64 characters but 128 UTF-16 units
  for (int i = 0; i < 64; ++i) astral += "\xf0\x9f\x98\x80";
  struct Case {
    const char* what;
    std::string content;
    std::optional<std::string> expected;
  };
  // 127 characters pass and 128 fail. Length is counted in UTF-16 units, so 64 emoji of two units
  // each make 128 and fail. Trimming comes before the blank check, so whitespace-only content is
  // refused like empty content.
  const Case cases[] = {
      {"127 characters read whole", std::string(127, 'g'), std::string(127, 'g')},
      {"128 characters refused", std::string(128, 'g'), std::nullopt},
      {"over 127 UTF-16 units", astral, std::nullopt},
      {"trimmed", " \xf0\x9f\x98\x80\n", "\xf0\x9f\x98\x80"},
      {"blank", " \n\t", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "ab\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(guid, c.content);
    EXPECT_EQ(machine_guid(guid), c.expected);
  }
  // A missing path gives no GUID rather than an error.
  EXPECT_FALSE(machine_guid(home.no_guid()));
  EXPECT_FALSE(machine_guid(home.root()));  // a folder
}

TEST(MachineId, FallsBackToAnExistingFile) {
  DataHome home;
  put(home.id_file(), "abc-123\n");
  EXPECT_EQ(machine_id(home.no_guid()), kAbcId);
  EXPECT_EQ(slurp(home.id_file()), "abc-123\n");  // not rewritten
  // An unusable GUID falls through the same way.
  put(home.root() / "guid", std::string(200, 'g'));
  // 200 characters exceed the 127-unit limit, so machine_id ignores the GUID and reads the
  // existing file as before.
  EXPECT_EQ(machine_id(home.root() / "guid"), kAbcId);
}

TEST(MachineId, FileCreatedWhenMissing) {
  DataHome home;
  // With no GUID and no file, machine_id creates the file and returns the hash of its contents.
  auto id = machine_id(home.no_guid());
  ASSERT_TRUE(id);
  ASSERT_TRUE(fs::exists(home.id_file()));
  const std::string text = slurp(home.id_file());
  EXPECT_TRUE(is_lower_hex64(text)) << text;  // no line feed
  EXPECT_EQ(*id, hash_guid(text));
  // The returned id is the hash of the stored text, so the two differ.
  EXPECT_NE(*id, text);
  EXPECT_EQ(machine_id(home.no_guid()), id);  // second call reads the file
  EXPECT_FALSE(fs::exists(home.root() / "identity" / "machine-id.tmp"));
}

TEST(MachineId, BlankFileIsReplaced) {
  // Whitespace-only and empty files count as blank: persisted_machine_id writes a new identifier
  // over them and returns that text.
  for (const std::string& content : {std::string(" \r\n\t "), std::string("")}) {
    SCOPED_TRACE(content);
    DataHome home;
    put(home.id_file(), content);
    auto text = persisted_machine_id();
    ASSERT_TRUE(text);
    EXPECT_TRUE(is_lower_hex64(*text));
    EXPECT_EQ(slurp(home.id_file()), *text);
  }
}

// A file that is there but cannot be read now may well hold the identifier: it gives nothing
// for this call and is never replaced, so the machine keeps its identity once the fault ends.
TEST(MachineId, UnreadableFileKeepsTheIdentifier) {
  struct Case {
    const char* what;
    int injected;  // errno of the read, 0: the file itself is the fault
    std::function<void(const fs::path&)> make;
  };
  const std::string kept = std::string(64, 'c');
  auto regular = [&](const fs::path& p) { put(p, kept); };
  const Case cases[] = {
      {"EIO", EIO, regular},
      {"EMFILE", EMFILE, regular},
      {"EACCES", EACCES, regular},
      {"not UTF-8", 0, [](const fs::path& p) { put(p, "\xff\xfe"); }},
      {"a FIFO", 0,
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"a folder", 0, [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataHome home;
    c.make(home.id_file());
    const auto type = fs::symlink_status(home.id_file()).type();
    // Only regular files are read beforehand, since opening a FIFO for reading would block with no
    // writer.
    const std::string before = type == fs::file_type::regular ? slurp(home.id_file()) : "";
    if (c.injected != 0) {
      // The injected errno applies to the identifier path only; every other read proceeds
      // normally.
      qev::text::testing::set_read_fault([&](const fs::path& p) { return p == home.id_file() ? c.injected : 0; });
    }
    EXPECT_FALSE(persisted_machine_id());
    EXPECT_FALSE(machine_id(home.no_guid()));
    qev::text::testing::set_read_fault({});
    // The entry's type is unchanged, so a FIFO or folder is never swapped for a new file.
    EXPECT_EQ(fs::symlink_status(home.id_file()).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(slurp(home.id_file()), before);
    }
    if (c.injected != 0) {
      // Once reads work again, the kept 64-character text comes back unchanged.
      EXPECT_EQ(persisted_machine_id(), kept);  // the fault is over: same identifier
    }
    // The identity folder must hold only the identifier entry, with no temporary or replacement
    // file beside it.
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(home.id_file().parent_path())) names.push_back(e.path());
    EXPECT_EQ(names, std::vector<fs::path>{home.id_file()});
  }
}

// Hosts of one process asking at once while the file is missing agree on one identifier.
TEST(MachineId, ConcurrentFirstCallsAgree) {
  DataHome home;
  std::vector<std::optional<std::string>> got(8);
  std::vector<std::thread> threads;
  // Eight threads call machine_id at once while no file exists, each writing into its own slot of
  // got.
  for (auto& g : got) threads.emplace_back([&g, &home] { g = machine_id(home.no_guid()); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // The file left behind holds the text whose hash every thread returned.
  EXPECT_EQ(hash_guid(slurp(home.id_file())), *got[0]);
}

TEST(MachineId, UnwritableFolderGivesNothing) {
  DataHome home;
  // The data folder is a plain file, so the identity folder can be neither made nor written.
  const fs::path blocker = home.root() / "blocker";
  put(blocker, "x");
  ::setenv("QEV_HOME", blocker.c_str(), 1);
  EXPECT_FALSE(persisted_machine_id());
  EXPECT_FALSE(machine_id(home.no_guid()));
  // The blocking file is left untouched by the failed attempts.
  EXPECT_EQ(slurp(blocker), "x");
}
