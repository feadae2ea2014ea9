/*
 * Checks PeerAddrStore, a map from string key to arbitrary JSON value persisted as
 * {"addrs":{...}}. from_json_text and load_from read the map, and upsert sets an entry and reports
 * whether it changed. save_to writes pretty JSON, and record updates one entry in a file, leaving
 * the file untouched when nothing changed. path() places the file in the identity folder of the
 * data home, and machine_name() reads and trims COMPUTERNAME.
 */
#include "store/peeraddrs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "store/testing/files.hpp"

using namespace qev::peeraddrs;
using qev::json::Value;
namespace fs = std::filesystem;
using namespace qev::store_test;

TEST(PeerAddrs, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    int entries;  // -1: refused
  };
  // The top level may be an object, in which only "addrs" counts and must hold one object, or an
  // array holding at most one map. Entry values may be any JSON. Depth is counted from the
  // document root: the object and the addrs map take two levels, so 125 arrays reach 127, the most
  // accepted.
  const Case cases[] = {
      {"empty object", "{}", 0},
      {"empty map", R"({"addrs":{}})", 0},
      {"two entries", R"({"addrs":{"b":{"id":"b"},"a":[1,2.5,null]}})", 2},
      {"other members ignored", R"({"v":1,"v":2,"addrs":{"a":1}})", 1},
      {"map key repeated keeps last", R"({"addrs":{"a":1,"a":2}})", 1},
      {"array form", R"([{"a":1}])", 1},
      {"empty array", "[]", 0},
      {"array of two", R"([{},{}])", -1},
      {"addrs twice", R"({"addrs":{},"addrs":{}})", -1},
      {"addrs null", R"({"addrs":null})", -1},
      {"addrs array", R"({"addrs":[]})", -1},
      {"invalid JSON", R"({"addrs":)", -1},
      {"byte-order mark", "\xEF\xBB\xBF{}", -1},
      {"trailing", "{}x", -1},
      {"depth 127", R"({"addrs":{"a":)" + std::string(125, '[') + std::string(125, ']') + "}}", 1},
      {"depth 128", R"({"addrs":{"a":)" + std::string(126, '[') + std::string(126, ']') + "}}", -1},
      {"null", "null", -1},
  };
  for (const auto& c : cases) {
    auto got = PeerAddrStore::from_json_text(c.text);
    if (c.entries < 0)
      EXPECT_FALSE(got) << c.name;
    else
      EXPECT_EQ(got ? int(got->addrs.size()) : -1, c.entries) << c.name;
  }
  // A repeated map key keeps its last value, and inside that value a repeated member keeps its
  // first position and last value.
  auto last = PeerAddrStore::from_json_text(R"({"addrs":{"a":1,"b":0,"a":{"y":1,"x":2,"y":3}}})");
  EXPECT_EQ(last->addrs.at("a").dump(), R"({"y":3,"x":2})");
}

TEST(PeerAddrs, ExactBytes) {
  TempDir dir;
  const fs::path p = dir.path() / "peer-addrs.json";
  // The empty store is written as exactly 17 bytes, with no trailing newline.
  ASSERT_TRUE(PeerAddrStore{}.save_to(p));
  EXPECT_EQ(slurp(p), "{\n  \"addrs\": {}\n}");
  EXPECT_EQ(slurp(p).size(), 17u);

  // Entries are written sorted by key bytes, not in upsert order, so "B" comes before "a" and the
  // key whose first byte is above ASCII comes last. Members inside each value keep their own
  // order.
  PeerAddrStore s;
  s.upsert("b", Value::parse(R"({"id":"b","addrs":[]})"));
  s.upsert("aa", Value(1));
  s.upsert("a", Value::parse(R"({"z":1,"a":2})"));
  s.upsert("B", Value("x"));
  s.upsert("\xC3\xA9", Value(true));
  ASSERT_TRUE(s.save_to(p));
  EXPECT_EQ(slurp(p),
            "{\n"
            "  \"addrs\": {\n"
            "    \"B\": \"x\",\n"
            "    \"a\": {\n"
            "      \"z\": 1,\n"
            "      \"a\": 2\n"
            "    },\n"
            "    \"aa\": 1,\n"
            "    \"b\": {\n"
            "      \"id\": \"b\",\n"
            "      \"addrs\": []\n"
            "    },\n"
            "    \"\xC3\xA9\": true\n"
            "  }\n"
            "}");
  // Reading back gives the same entries, compared through dump() so that member order counts too.
  auto back = PeerAddrStore::load_from(p);
  ASSERT_EQ(back.addrs.size(), s.addrs.size());
  for (const auto& [k, v] : s.addrs) EXPECT_EQ(back.addrs.at(k).dump(), v.dump()) << k;

  // An invalid UTF-8 value makes the save fail with an error of the other kind. The file from the
  // earlier save still loads with its five entries.
  PeerAddrStore bad;
  bad.upsert("k", Value("\xFF"));
  auto r = bad.save_to(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_other());
  EXPECT_NE(r.error().message().find("UTF-8"), std::string::npos);
  EXPECT_EQ(PeerAddrStore::load_from(p).addrs.size(), 5u);  // old content kept
}

TEST(PeerAddrs, UpsertEquality) {
  PeerAddrStore s;
  // upsert returns true only when the stored value changes. An equal object with its members
  // reordered returns false and leaves the stored order alone. 1 and 1.0 are unequal, so the float
  // replaces the integer.
  EXPECT_TRUE(s.upsert("k", Value::parse(R"({"id":"k","addrs":[{"Ip":"1.2.3.4:5"}]})")));
  EXPECT_FALSE(s.upsert("k", Value::parse(R"({"addrs":[{"Ip":"1.2.3.4:5"}],"id":"k"})")));
  EXPECT_EQ(s.addrs.at("k").begin().key(), "id");  // untouched
  EXPECT_TRUE(s.upsert("k", Value::parse(R"({"id":"k","addrs":[]})")));
  EXPECT_TRUE(s.upsert("n", Value(1)));
  EXPECT_TRUE(s.upsert("n", Value(1.0)));
  EXPECT_TRUE(s.addrs.at("n").is_number_float());
  EXPECT_FALSE(s.upsert("n", Value(1.0)));
}

TEST(PeerAddrs, Record) {
  TempDir dir;
  // record creates the missing parent folders on the way.
  const fs::path p = dir.path() / "new" / "folder" / "peer-addrs.json";
  const Value card = Value::parse(R"({"id":"k","addrs":[{"Ip":"127.0.0.1:9"}],"n":1})");
  ASSERT_TRUE(record(p, "k", card));
  EXPECT_EQ(PeerAddrStore::load_from(p).addrs.size(), 1u);
  ASSERT_TRUE(record(p, "a", Value("first")));

  // An equal card, members in another order: no write at all.
  const std::string before = slurp(p);
  // The file's time is moved back one hour so that any rewrite would show as a changed
  // modification time.
  const auto stamp = fs::last_write_time(p);
  fs::last_write_time(p, stamp - std::chrono::hours(1));
  const auto old = fs::last_write_time(p);
  ASSERT_TRUE(record(p, "k", Value::parse(R"({"n":1,"addrs":[{"Ip":"127.0.0.1:9"}],"id":"k"})")));
  EXPECT_EQ(slurp(p), before);
  EXPECT_EQ(fs::last_write_time(p), old);
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));

  // 1.0 is not 1: rewritten, the other entry written back unchanged and first.
  ASSERT_TRUE(record(p, "k", Value::parse(R"({"id":"k","addrs":[{"Ip":"127.0.0.1:9"}],"n":1.0})")));
  EXPECT_NE(fs::last_write_time(p), old);
  auto s = PeerAddrStore::load_from(p);
  EXPECT_TRUE(s.addrs.at("k").at("n").is_number_float());
  EXPECT_EQ(s.addrs.begin()->first, "a");
  EXPECT_EQ(s.addrs.at("a"), Value("first"));

  // A damaged file, or one with addrs twice, is treated as empty; extra members are dropped.
  for (const std::string& bad : {std::string("{not json"), std::string(R"({"addrs":{"x":1},"addrs":{"y":2}})")}) {
    spit(p, bad);
    ASSERT_TRUE(record(p, "k", card));
    EXPECT_EQ(PeerAddrStore::load_from(p).addrs.size(), 1u) << bad;
  }
  // Top-level members other than addrs are not written back, and the existing x entry is kept
  // beside the new k.
  spit(p, R"({"keep":"no","addrs":{"x":1}})");
  ASSERT_TRUE(record(p, "k", card));
  EXPECT_EQ(slurp(p).find("keep"), std::string::npos);
  EXPECT_EQ(PeerAddrStore::load_from(p).addrs.size(), 2u);

  // Failures come back as the save's error.
  spit(dir.path() / "file", "x");
  EXPECT_FALSE(record(dir.path() / "file" / "peer-addrs.json", "k", card));
}

TEST(PeerAddrs, PathAndMachineName) {
  {
    TempDir dir;
    ScopedHome home(dir.path());
    // path() resolves to identity/peer-addrs.json under the data home that ScopedHome sets for
    // this block.
    EXPECT_EQ(path(), dir.path() / "identity" / "peer-addrs.json");
  }

  struct Case {
    const char* value;  // null: unset
    std::optional<std::string> want;
  };
  // machine_name trims surrounding white space, including white space outside ASCII, and keeps
  // inner spaces. It returns nullopt when the variable is unset, empty, only white space, or not
  // valid UTF-8.
  const Case cases[] = {
      {nullptr, std::nullopt},      {"", std::nullopt},         {"   ", std::nullopt},
      {"  box-1 \t", "box-1"},      {"a b", "a b"},             {"\xC2\xA0name\xE3\x80\x80", "name"},
      {"\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("COMPUTERNAME", c.value, 1);
    else
      unsetenv("COMPUTERNAME");
    EXPECT_EQ(machine_name(), c.want) << (c.value ? c.value : "(unset)");
  }
  // Unsetting the variable at the end keeps the last case's value from reaching later tests.
  unsetenv("COMPUTERNAME");
}
