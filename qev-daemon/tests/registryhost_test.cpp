/*
 * Tests for the registry host, which reacts when a known machine (same label and machine id) shows
 * up under a new key in a subnet's registry file. record_machine reads "<subnet>.json", picks out
 * the old keys and tombstones them in a RosterStore. It reports each on stderr, drops their
 * instances from the registry and merges them into "repair-evict.meta". Each test builds a
 * throwaway folder of files, calls record_machine or the atomic write helpers, then checks stderr,
 * the roster and the exact bytes, names and modes left on disk. Fault hooks for reads, renames,
 * sleeps and folder flushes let failure paths run without a real broken disk.
 */
#include "daemon/pairing/registryhost.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/atomic.hpp"
#include "store/text.hpp"

namespace fs = std::filesystem;
namespace rh = qev::registryhost;
using qev::roster::RosterStore;

namespace {

// Every key is 64 characters. NEW begins with eight 'n', so reports show it as "nnnnnnnn…".
const std::string NEW = std::string(56, 'n') + "newkey00";
// OLD_A and OLD_B differ in their first eight characters, so their report lines differ. In sorted
// eviction lists OLD_A ("aaaa…") always comes before OLD_B ("bbbb…").
const std::string OLD_A = "aaaaaaaa" + std::string(56, '1');
const std::string OLD_B = "bbbbbbbb" + std::string(56, '2');

// A fresh, uniquely named folder per test or case, so cases never see each other's files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qev-registry-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl in place and creates the folder; the returned pointer is
    // that same buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  // Recursive removal also clears lock files, set-aside copies and planted links left by
  // record_machine.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent folders first, so lure files in nested or outside folders can be planted.
// Binary mode keeps the bytes exact.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Reads the whole file byte for byte, so tests can compare exact layout, including the absence of
// a trailing newline.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds one JSON instance with status Active and epoch 1. An empty label or machine id leaves
// that field out entirely, which is how the "no label" and "no machine id" cases are made.
std::string instance(std::string_view node, std::string_view label, std::string_view mid) {
  std::string s = R"({"node":")" + std::string(node) + R"(","status":"Active","epoch":1)";
  if (!label.empty()) s += R"(,"node_label":")" + std::string(label) + "\"";
  if (!mid.empty()) s += R"(,"machine_id":")" + std::string(mid) + "\"";
  return s + "}";
}

// The registry text with the given by_id entries (key -> instances) and one node label.
std::string registry(std::vector<std::pair<std::string, std::vector<std::string>>> by_id) {
  // Entries are written in the order given, and each instance string is pasted in as raw JSON. The
  // node_labels object appended at the end is the same in every registry built here.
  std::string s = R"({"by_id":{)";
  for (size_t i = 0; i < by_id.size(); ++i) {
    if (i) s += ",";
    s += "\"" + by_id[i].first + "\":[";
    for (size_t k = 0; k < by_id[i].second.size(); ++k) s += (k ? "," : "") + by_id[i].second[k];
    s += "]";
  }
  return s + R"(},"node_labels":{"n1":{"label":"desk","epoch":2}}})";
}

// The exact stderr line expected for one old key in subnet "home" with kIntro. The machine id
// "mid123456789" is cut to its first 8 characters ("mid12345") plus an ellipsis, and so is the old
// key, e.g. OLD_A gives "aaaaaaaa…".
std::string line(std::string_view old_key) {
  return "MACHINE_REKEYED:home machine 'desk' (id mid12345\u2026): last seen as " + std::string(old_key.substr(0, 8)) +
         "\u2026, now presents nnnnnnnn\u2026 (roster tombstoned \u2014 awareness only, not a block)\n";
}

// The introduction that the planted instances match: label "desk", machine id "mid123456789".
const rh::Intro kIntro{"desk", "mid123456789"};

// temp_path always yields stem plus ".json.tmp": "home.json" gives "home.json.tmp" and
// "repair-evict.meta" gives "repair-evict.json.tmp". For names that are not plain, entry_path
// returns an empty (false) result instead of a path.
TEST(RegistryHost, Paths) {
  EXPECT_EQ(rh::entry_path("/r", "home"), fs::path("/r/home.json"));
  EXPECT_EQ(rh::entry_path("/r", "a.b"), fs::path("/r/a.b.json"));
  EXPECT_EQ(rh::evict_meta_path("/r"), fs::path("/r/repair-evict.meta"));
  EXPECT_EQ(rh::temp_path("/r/home.json"), fs::path("/r/home.json.tmp"));
  EXPECT_EQ(rh::temp_path("/r/repair-evict.meta"), fs::path("/r/repair-evict.json.tmp"));
  EXPECT_EQ(rh::temp_path("/r/plain"), fs::path("/r/plain.json.tmp"));
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("../x"), std::string_view("/abs"),
                               std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(rh::is_plain_name(bad)) << bad;
    EXPECT_FALSE(rh::entry_path("/r", bad)) << bad;
  }
  // Only the exact names "", "." and "..", slashes and NUL bytes are refused. Names of dots
  // ("..."), leading dots, spaces, backslashes and UTF-8 are accepted.
  for (std::string_view ok : {"home", "...", ".hidden", "a b", "a\\b", "h\xc3\xa9"}) EXPECT_TRUE(rh::is_plain_name(ok));
}

// Each case lacks an old key that matches, so record_machine must leave no trace. That means no
// stderr, no tombstone, no eviction list, no temporary file, and an existing registry file kept
// byte for byte.
TEST(RegistryHost, NothingHappensWithoutOldKeys) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
  };
  // Label and machine id must match exactly, case included. An instance missing either field never
  // counts as the same machine.
  std::vector<Case> cases = {
      {"no file", std::nullopt},
      {"empty file", ""},
      {"not json", "{"},
      {"not a registry", R"({"by_id":{"x":[{"node":"k"}]}})"},
      {"not utf-8", "{\"by_id\":{},\"x\":\"\xff\"}"},
      {"only the new key", registry({{"x", {instance(NEW, "desk", kIntro.machine_id)}}})},
      {"label differs in case", registry({{"x", {instance(OLD_A, "Desk", kIntro.machine_id)}}})},
      {"machine id differs in case", registry({{"x", {instance(OLD_A, "desk", "MID123456789")}}})},
      {"no label", registry({{"x", {instance(OLD_A, "", kIntro.machine_id)}}})},
      {"no machine id", registry({{"x", {instance(OLD_A, "desk", "")}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path file = dir.path() / "home.json";
    if (c.file) write(file, *c.file);
    RosterStore roster;
    ::testing::internal::CaptureStderr();
    rh::record_machine(roster, "home", NEW, kIntro, dir.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(roster.tombstones.empty());
    EXPECT_FALSE(fs::exists(dir.path() / "repair-evict.meta"));
    EXPECT_FALSE(fs::exists(dir.path() / "home.json.tmp"));
    if (c.file) {  // not rewritten
      EXPECT_EQ(read(file), *c.file);
    }
  }
}

// Old keys are tombstoned, reported once each in by_id order, removed from the registry and added
// to the eviction list.
TEST(RegistryHost, OldKeysAreTombstonedReportedAndEvicted) {
  TempDir dir;
  fs::path file = dir.path() / "home.json";
  // OLD_B appears under two ids; OLD_A once; an unrelated instance and an empty list remain.
  write(file, registry({{"a", {instance(OLD_B, "desk", kIntro.machine_id), instance("other", "x", "y")}},
                        {"b", {instance(OLD_A, "desk", kIntro.machine_id)}},
                        {"c", {instance(OLD_B, "desk", kIntro.machine_id)}},
                        {"d", {}},
                        {"e", {instance(NEW, "desk", kIntro.machine_id)}}}));
  RosterStore roster;
  // A key tombstoned before the call keeps its original stamp "111" and its position. Only OLD_B
  // is appended.
  roster.tombstone("home", OLD_A, "111");  // already tombstoned: keeps its stamp
  ::testing::internal::CaptureStderr();
  rh::record_machine(roster, "home", NEW, kIntro, dir.path());
  // by_id order: "a" gives OLD_B first, then "b" gives OLD_A.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line(OLD_B) + line(OLD_A));

  ASSERT_EQ(roster.tombstones.size(), 2u);
  EXPECT_EQ(roster.tombstones[0].pubkey_hex, OLD_A);
  EXPECT_EQ(roster.tombstones[0].stamp, "111");
  EXPECT_EQ(roster.tombstones[1].pubkey_hex, OLD_B);
  EXPECT_EQ(roster.tombstones[1].subnet, "home");
  // The newly made stamp is checked only as a number larger than 1,600,000,000, which also shows
  // it is not the kept "111".
  EXPECT_GT(std::stoull(roster.tombstones[1].stamp), 1'600'000'000u);

  auto rewritten = qev::net::registry::SubnetRegistry::from_json_text(read(file));
  ASSERT_TRUE(rewritten);
  // Only "a" (keeping the unrelated "other") and "e" (the new key) remain. "b" and "c" lost their
  // only instance and were dropped, and so was the already empty "d".
  ASSERT_EQ(rewritten->by_id.size(), 2u);
  EXPECT_EQ(rewritten->by_id.at("a").size(), 1u);
  EXPECT_EQ(rewritten->by_id.at("a")[0].node, "other");
  EXPECT_EQ(rewritten->by_id.at("e")[0].node, NEW);
  EXPECT_EQ(rewritten->node_labels.size(), 1u);
  // The rewrite is pretty-printed with line breaks but ends without a final newline.
  EXPECT_EQ(read(file).find('\n') != std::string::npos, true);  // pretty layout
  EXPECT_NE(read(file).back(), '\n');

  // The eviction list holds each old key once, sorted, even though OLD_B sat under two ids and the
  // report order was OLD_B first.
  EXPECT_EQ(read(dir.path() / "repair-evict.meta"), "[\n  \"" + OLD_A + "\",\n  \"" + OLD_B + "\"\n]");
  EXPECT_FALSE(fs::exists(dir.path() / "home.json.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "repair-evict.json.tmp"));
}

// An existing eviction list that is an array of strings is merged with the new key, sorted and
// kept free of duplicates. Any other content is first kept under a "repair-evict.meta.unparsed-"
// name and then replaced by a fresh list.
TEST(RegistryHost, EvictionListMergesOrRestarts) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    bool set_aside;  // the old content does not parse: kept under a new name first
  };
  // "mixed array" shows a single non-string element makes the whole list count as unparsable.
  // "holds the key already" shows a duplicate is not added twice.
  std::vector<Case> cases = {
      {"empty array", "[]", "[\n  \"" + OLD_A + "\"\n]", false},
      {"object", "{\"k\":\"v\"}", "[\n  \"" + OLD_A + "\"\n]", true},
      {"not json", "garbage", "[\n  \"" + OLD_A + "\"\n]", true},
      {"mixed array", "[\"zz\", 1]", "[\n  \"" + OLD_A + "\"\n]", true},
      {"holds b", "[\"" + OLD_B + "\"]", "[\n  \"" + OLD_A + "\",\n  \"" + OLD_B + "\"\n]", false},
      {"holds the key already", "[\"" + OLD_A + "\", \"zz\"]", "[\n  \"" + OLD_A + "\",\n  \"zz\"\n]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write(dir.path() / "home.json", registry({{"x", {instance(OLD_A, "desk", kIntro.machine_id)}}}));
    write(dir.path() / "repair-evict.meta", c.before);
    RosterStore roster;
    ::testing::internal::CaptureStderr();
    rh::record_machine(roster, "home", NEW, kIntro, dir.path());
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read(dir.path() / "repair-evict.meta"), c.after);
    // With its only instance evicted, "x" disappears and by_id is written as an empty object. The
    // layout uses two-space indents.
    EXPECT_EQ(read(dir.path() / "home.json"), "{\n  \"by_id\": {},\n  \"node_labels\": {\n    \"n1\": {\n      \"label\": "
                                              "\"desk\",\n      \"epoch\": 2\n    }\n  }\n}");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("repair-evict.meta.unparsed-", 0) == 0) aside.push_back(e.path());
    if (c.set_aside) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read(aside[0]), c.before);
      EXPECT_NE(lines.find("STORE_FILE_SET_ASIDE: " + (dir.path() / "repair-evict.meta").string() +
                           " does not parse; kept as " + aside[0].string()),
                std::string::npos)
          << lines;
    } else {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(lines.find("STORE_FILE_SET_ASIDE"), std::string::npos) << lines;
    }
  }
}

// Registry files that exist but cannot be read are never written over.
TEST(RegistryHost, UnreadableFilesAreLeftAlone) {
  struct Case {
    const char* what;
    const char* faulty;  // which file cannot be read
    int injected;
  };
  const Case cases[] = {
      {"registry EIO", "home.json", EIO},
      {"registry EMFILE", "home.json", EMFILE},
      {"eviction list EIO", "repair-evict.meta", EIO},
      {"eviction list EACCES", "repair-evict.meta", EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write(dir.path() / "home.json", registry({{"x", {instance(OLD_A, "desk", kIntro.machine_id)}}}));
    write(dir.path() / "repair-evict.meta", "[\"" + OLD_B + "\"]");
    const std::string registry_before = read(dir.path() / "home.json");
    const std::string meta_before = read(dir.path() / "repair-evict.meta");
    const std::string faulty = c.faulty;
    // The hook returns the errno to fail with for the matching name and 0 for all others. It
    // captures locals of this iteration by reference.
    qev::text::testing::set_read_fault([&](const fs::path& p) { return p.filename() == faulty ? c.injected : 0; });
    RosterStore roster;
    ::testing::internal::CaptureStderr();
    rh::record_machine(roster, "home", NEW, kIntro, dir.path());
    (void)::testing::internal::GetCapturedStderr();
    // Cleared before the loop moves on, since the hook refers to faulty and c, which end with this
    // iteration.
    qev::text::testing::set_read_fault({});
    EXPECT_EQ(read(dir.path() / "repair-evict.meta"), meta_before);
    if (faulty == "home.json") {
      EXPECT_EQ(read(dir.path() / "home.json"), registry_before);
      EXPECT_TRUE(roster.tombstones.empty());
    } else {
      EXPECT_TRUE(roster.is_tombstoned("home", OLD_A));  // the registry update itself went ahead
    }
    // The two files and the lock files of those it took turns on; no temporary, no copy.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      files += e.is_regular_file() && e.path().extension() != ".lock" ? 1 : 0;
    // Exactly home.json and repair-evict.meta remain besides lock files: no temporary and no
    // set-aside copy is created on these failures.
    EXPECT_EQ(files, 2u);
  }
}

// Keys shorter than eight characters are shown whole ("short…", "k…"). Texts are cut by
// characters, not bytes: the nine "é" of the machine id (18 bytes) show as eight "é" plus an
// ellipsis.
TEST(RegistryHost, ShortAndMultibyteTextsInTheLine) {
  TempDir dir;
  const rh::Intro intro{"d\xc3\xa9sk", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"};
  write(dir.path() / "w.json", registry({{"x", {instance("short", intro.label, intro.machine_id)}}}));
  RosterStore roster;
  ::testing::internal::CaptureStderr();
  rh::record_machine(roster, "w", "k", intro, dir.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "MACHINE_REKEYED:w machine 'd\xc3\xa9sk' (id "
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\u2026): last seen as short\u2026, now "
            "presents k\u2026 (roster tombstoned \u2014 awareness only, not a block)\n");
}

// Each lure is a copy of a matching registry placed where an unchecked join of the name would
// lead. Every one must stay unread and unwritten, with no output or tombstone.
TEST(RegistryHost, UnsafeSubnetNamesNeverReachTheFileSystem) {
  TempDir dir;
  fs::path folder = dir.path() / "registry";
  fs::create_directories(folder);
  const std::string reg = registry({{"x", {instance(OLD_A, "desk", kIntro.machine_id)}}});
  // Where each unsafe name would lead if it were joined unchecked.
  struct Case {
    std::string name;
    fs::path lure;
  };
  std::vector<Case> cases = {
      {"", folder / ".json"},
      {".", folder / "..json"},
      {"..", folder / "...json"},
      {"../outside", dir.path() / "outside.json"},
      {"sub/inner", folder / "sub" / "inner.json"},
      {std::string("nul\0tail", 8), folder / "nul.json"},
  };
  for (const auto& c : cases) write(c.lure, reg);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lure.string());
    RosterStore roster;
    ::testing::internal::CaptureStderr();
    rh::record_machine(roster, c.name, NEW, kIntro, folder);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(roster.tombstones.empty());
    EXPECT_EQ(read(c.lure), reg);
  }
  EXPECT_FALSE(fs::exists(folder / "repair-evict.meta"));
  EXPECT_FALSE(fs::exists(dir.path() / "repair-evict.meta"));
}

// write_atomic_with writes "<stem>.json.tmp" and renames it over the target. A failing rename is
// tried five times in all, with pauses of 20, 40, 80 and 160 ms between tries. The last error is
// returned and the temporary stays behind.
TEST(RegistryHost, RenameIsRetriedFiveTimesWithDoublingPauses) {
  TempDir dir;
  fs::path target = dir.path() / "home.json";
  int renames = 0;
  std::vector<std::chrono::milliseconds> pauses;
  rh::FileOps ops;
  // Every try fails, and the message numbers the try so the test can see the fifth error is the
  // one returned.
  ops.rename = [&](const fs::path& from, const fs::path& to) -> std::expected<void, qev::IoError> {
    ++renames;
    EXPECT_EQ(from, dir.path() / "home.json.tmp");
    EXPECT_EQ(to, target);
    return std::unexpected(qev::IoError::from_errno(EACCES, "rename try " + std::to_string(renames)));
  };
  // The sleep hook records the pauses instead of waiting, so the test runs without delay.
  ops.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  const std::string body = "{}";
  // The helpers take raw bytes, so the string body is viewed as a span of uint8_t.
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  auto r = rh::write_atomic_with(target, bytes, ops);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rename try 5"), std::string::npos) << r.error().message();
  EXPECT_EQ(renames, 5);
  using std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(20), milliseconds(40), milliseconds(80), milliseconds(160)}));
  EXPECT_EQ(read(dir.path() / "home.json.tmp"), body);
  EXPECT_FALSE(fs::exists(target));

  // Failing twice, then succeeding: three tries, two pauses, the target holds the bytes.
  renames = 0;
  pauses.clear();
  // The real operations let the third try actually move the temporary into place.
  auto real = rh::FileOps::real();
  ops.rename = [&](const fs::path& from, const fs::path& to) -> std::expected<void, qev::IoError> {
    if (++renames < 3) return std::unexpected(qev::IoError::from_errno(EBUSY));
    return real.rename(from, to);
  };
  ASSERT_TRUE(rh::write_atomic_with(target, bytes, ops));
  EXPECT_EQ(renames, 3);
  EXPECT_EQ(pauses.size(), 2u);
  EXPECT_EQ(read(target), body);
  EXPECT_FALSE(fs::exists(dir.path() / "home.json.tmp"));

  // A temporary file that cannot be written fails at once, without a rename.
  renames = 0;
  // The temporary cannot be created in a missing folder, so the call fails before any rename is
  // tried.
  auto missing = rh::write_atomic_with(dir.path() / "no-such-folder" / "x.json", bytes, ops);
  EXPECT_FALSE(missing);
  EXPECT_EQ(renames, 0);
}

// Sorted so that folder contents compare the same whatever order the directory iteration gives.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// lstat looks at a link itself rather than its target. The mask keeps the permission, setuid,
// setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A registry in which OLD_A is the machine that now presents NEW.
void plant_registry(const fs::path& folder) {
  write(folder / "home.json", registry({{"a", {instance(OLD_A, "desk", kIntro.machine_id)}}}));
}

// A link planted at any name the update writes is never written through. At a temporary or
// lock name the link is replaced; at a file's own name that file is not read, nor written.
TEST(RegistryHost, PlantedLinksAreNeverFollowed) {
  struct Case {
    const char* planted;
    bool registry_rewritten, evictions_written;
  };
  // A link at home.json stops the whole update. A link at repair-evict.meta only stops the
  // eviction list, and the registry is still rewritten.
  const Case cases[] = {
      {"home.json.tmp", true, true},       {"repair-evict.json.tmp", true, true}, {"home.json.lock", true, true},
      {"repair-evict.meta.lock", true, true}, {"home.json", false, false},        {"repair-evict.meta", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    TempDir dir, outside;
    plant_registry(dir.path());
    const std::string registry_before = read(dir.path() / "home.json");
    const fs::path victim = outside.path() / "victim";
    write(victim, "precious");
    fs::remove(dir.path() / c.planted);
    fs::create_symlink(victim, dir.path() / c.planted);
    RosterStore roster;
    ::testing::internal::CaptureStderr();
    rh::record_machine(roster, "home", NEW, kIntro, dir.path());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read(victim), "precious");
    EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"victim"});
    if (std::string(c.planted) != "home.json")
      EXPECT_EQ(read(dir.path() / "home.json") != registry_before, c.registry_rewritten);
    if (std::string(c.planted) != "repair-evict.meta")
      EXPECT_EQ(fs::exists(dir.path() / "repair-evict.meta"), c.evictions_written);
    EXPECT_EQ(fs::is_symlink(dir.path() / c.planted),
              std::string(c.planted) == "home.json" || std::string(c.planted) == "repair-evict.meta");
    EXPECT_FALSE(fs::exists(dir.path() / "home.json.tmp"));
  }
}

// Written files are 0600 whatever the umask; a registry file the user narrowed stays narrow.
TEST(RegistryHost, WrittenFilesAreTheUsersAlone) {
  const mode_t old = ::umask(0);
  TempDir dir;
  plant_registry(dir.path());
  ASSERT_EQ(::chmod((dir.path() / "home.json").c_str(), 0400), 0);
  RosterStore roster;
  ::testing::internal::CaptureStderr();
  rh::record_machine(roster, "home", NEW, kIntro, dir.path());
  (void)::testing::internal::GetCapturedStderr();
  ::umask(old);
  EXPECT_EQ(read(dir.path() / "repair-evict.meta"), "[\n  \"" + OLD_A + "\"\n]");
  EXPECT_EQ(mode_of(dir.path() / "home.json"), 0400u);
  EXPECT_EQ(mode_of(dir.path() / "repair-evict.meta"), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "home.json.lock"), 0600u);
}

// Once renamed, a write has succeeded even when the folder cannot be flushed after it.
TEST(RegistryHost, FailedFolderFlushAfterTheRenameIsSuccess) {
  TempDir dir;
  const fs::path target = dir.path() / "home.json";
  qev::atomic::testing::set_folder_flush_fault([](const fs::path&) { return EIO; });
  ::testing::internal::CaptureStderr();
  const std::string body = "{}";
  auto r = rh::write_atomic(target, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  qev::atomic::testing::set_folder_flush_fault({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read(target), body);
  EXPECT_EQ(lines, "STORE_FOLDER_FLUSH_FAILED: " + target.string() +
                       " was replaced, but its folder could not be flushed: open " + dir.path().string() +
                       ": Input/output error (os error 5)\n");
}

// Repeated failed writes of an eviction list that does not parse keep one copy of it, one
// temporary name and one lock file per file.
TEST(RegistryHost, RepeatedFailuresLeaveABoundedFolder) {
  TempDir dir;
  write(dir.path() / "repair-evict.meta", "not json");
  fs::create_directory(dir.path() / "repair-evict.json.tmp");  // every write of the list fails
  for (int i = 0; i < 5; ++i) {
    // Planted again each round because each run rewrites home.json without OLD_A, and without it
    // the next run would find no old key.
    plant_registry(dir.path());
    RosterStore roster;
    ::testing::internal::CaptureStderr();
    rh::record_machine(roster, "home", NEW, kIntro, dir.path());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read(dir.path() / "repair-evict.meta"), "not json");
  }
  auto names = names_in(dir.path());
  // Five rounds still leave six names: the five fixed files and a single set-aside copy, not one
  // per round. The copy sorts last because "unparsed" follows "lock".
  ASSERT_EQ(names.size(), 6u) << ::testing::PrintToString(names);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"home.json", "home.json.lock", "repair-evict.json.tmp", "repair-evict.meta",
                                      "repair-evict.meta.lock"}));
  EXPECT_TRUE(names[5].starts_with("repair-evict.meta.unparsed-")) << names[5];
}

// old_keys walks ids in key order ("a" before "b" here, though "b" was written first) and skips
// the presented key "k1". Each key comes once: "a" gives k3, k2, and "b" adds nothing new. A
// machine id differing only in case matches nothing.
TEST(RegistryHost, OldKeysWalkInKeyOrderWithoutRepeats) {
  auto reg = qev::net::registry::SubnetRegistry::from_json_text(
      registry({{"b", {instance("k2", "desk", "m"), instance("k1", "desk", "m")}},
                {"a", {instance("k3", "desk", "m"), instance("k2", "desk", "m")}}}));
  ASSERT_TRUE(reg);
  EXPECT_EQ(rh::old_keys(*reg, rh::Intro{"desk", "m"}, "k1"), (std::vector<std::string>{"k3", "k2"}));
  EXPECT_TRUE(rh::old_keys(*reg, rh::Intro{"desk", "M"}, "k1").empty());
}

}  // namespace
