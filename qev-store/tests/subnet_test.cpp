/*
 * Tests how the subnet store reads its file and seeds. decode_seed_hex turns a 40-character hex
 * text into a 20-byte Seed or refuses it. from_json_text parses a document into records or refuses
 * the whole text. load_from must give the same store as parsing the file's bytes, and an empty
 * store where the text is refused. load reads identity/subnet.json under QEV_HOME, and find looks
 * a record up by its exact name.
 */
#include "store/subnet.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/testing/files.hpp"

using namespace qev::subnet;
namespace fs = std::filesystem;

namespace {

// Forty hex digits that DecodeSeedHex expects to decode to the bytes 0 through 19, the same values
// the want array is filled with.
const std::string kHex = "000102030405060708090a0b0c0d0e0f10111213";
const std::string kRecord = R"({"name":"home","seed_hex":")" + kHex + R"(","epoch":3,"created":"c"})";

// doc wraps one record's text in the subnets array. with fills in name, seed_hex and created, so
// extra must give epoch and any further fields. Its seed "s" is not hex, yet the records are read,
// so reading does not decode the seed.
std::string doc(const std::string& record) { return R"({"subnets":[)" + record + "]}"; }
std::string with(const std::string& extra) { return doc(R"({"name":"home","seed_hex":"s","created":"c",)" + extra + "}"); }

}  // namespace

TEST(Subnet, DecodeSeedHex) {
  Seed want{};
  for (int i = 0; i < 20; ++i) want[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(decode_seed_hex(kHex), want);
  Seed ff{};
  ff.fill(0xab);
  std::string ab;
  for (int i = 0; i < 20; ++i) ab += "ab";
  std::string AB;
  for (int i = 0; i < 20; ++i) AB += "AB";
  EXPECT_EQ(decode_seed_hex(ab), ff);
  EXPECT_EQ(decode_seed_hex(AB), ff);
  EXPECT_EQ(decode_seed_hex("aB" + ab.substr(2)), ff);

  // A '+' in the first place of a pair is taken as the sign of a single digit: "+a" gives 10, and
  // "+f" or "+F" give 15, in the first pair or the last. A '+' in second place, "++" and '-' are
  // all refused.
  std::string plus = "+a" + kHex.substr(2);
  auto p = decode_seed_hex(plus);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0], 10);
  EXPECT_EQ((*decode_seed_hex("+f" + kHex.substr(2)))[0], 15);
  EXPECT_EQ((*decode_seed_hex(kHex.substr(0, 38) + "+F"))[19], 15);

  const std::string refused[] = {
      kHex.substr(0, 38),
      kHex + "00",
      "",
      "-a" + kHex.substr(2),
      " a" + kHex.substr(2),
      "a " + kHex.substr(2),
      "a+" + kHex.substr(2),
      "++" + kHex.substr(2),
      "g0" + kHex.substr(2),
      kHex.substr(0, 39) + "g",
      "\xC3\xA9" + kHex.substr(2),                    // two-byte character on a pair
      "0\xC3\xA9" + kHex.substr(3),                   // two-byte character across pairs
      kHex.substr(0, 20) + "\xE2\x82\xAC" + kHex.substr(23),  // three-byte character
      "+\xC3\xA9" + kHex.substr(3),
  };
  // From index 3 on, every entry is exactly 40 bytes, so it is refused for its characters and not
  // its length. The first three are refused on length alone: 38 bytes, 42 bytes and empty.
  for (std::size_t i = 3; i < std::size(refused); ++i) EXPECT_EQ(refused[i].size(), 40u) << i;
  for (const auto& t : refused) {
    EXPECT_FALSE(decode_seed_hex(t)) << t;
  }
}

TEST(Subnet, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    int records;  // -1: refused
  };
  // Under the document's object, 126 nested arrays make 127 levels, which are read. The "depth
  // 128" case wraps them in one more array and is refused.
  const std::string deep127 = std::string(126, '[') + std::string(126, ']');  // under the document's object
  const Case cases[] = {
      {"one record", doc(kRecord), 1},
      {"no subnets key", "{}", 0},
      {"unknown keys", R"({"v":2,"subnets":[{"x":[{}],"name":"a","seed_hex":"s","epoch":0,"created":"c"}]})", 1},
      {"optional fields null or missing", with(R"("epoch":1,"prev_seed_hex":null)"), 1},
      {"all fields", with(R"("epoch":1,"prev_seed_hex":"p","user":"u","hide_new_endpoints":true)"), 1},
      {"epoch u64 max", with(R"("epoch":18446744073709551615)"), 1},
      {"subnets twice", R"({"subnets":[],"subnets":[]})", -1},
      {"record key twice", with(R"("epoch":1,"epoch":1)"), -1},
      {"unknown key twice", with(R"("epoch":1,"x":1,"x":2)"), -1},
      {"subnets null", R"({"subnets":null})", -1},
      {"missing created", doc(R"({"name":"a","seed_hex":"s","epoch":0})"), -1},
      {"missing epoch", doc(R"({"name":"a","seed_hex":"s","created":"c"})"), -1},
      {"name null", doc(R"({"name":null,"seed_hex":"s","epoch":0,"created":"c"})"), -1},
      {"epoch -0", with(R"("epoch":-0)"), -1},
      {"epoch 1.0", with(R"("epoch":1.0)"), -1},
      {"epoch 2^64", with(R"("epoch":18446744073709551616)"), -1},
      {"epoch string", with(R"("epoch":"1")"), -1},
      {"hide null", with(R"("epoch":1,"hide_new_endpoints":null)"), -1},
      {"hide number", with(R"("epoch":1,"hide_new_endpoints":1)"), -1},
      {"user number", with(R"("epoch":1,"user":1)"), -1},
      {"one bad record", R"({"subnets":[)" + kRecord + R"(,{"name":"b"}]})", -1},
      {"array forms six", R"([[["home","s",1,null,null,"c"]]])", 1},
      {"array forms seven", R"([[["home","s",1,"p","u","c",true]]])", 1},
      {"store array empty", "[]", 0},
      {"store array two", "[[],[]]", -1},
      {"record of five", R"([[["home","s",1,null,null]]])", -1},
      {"record of eight", R"([[["home","s",1,null,null,"c",true,1]]])", -1},
      {"depth 127", R"({"x":)" + deep127 + R"(,"subnets":[]})", 0},
      {"depth 128", R"({"x":[)" + deep127 + R"(],"subnets":[]})", -1},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(kRecord), -1},
      {"trailing garbage", doc(kRecord) + "]", -1},
      {"null", "null", -1},
      {"empty", "", -1},
  };
  qev::store_test::TempDir tmp;
  const fs::path& dir = tmp.path();
  for (const auto& c : cases) {
    auto got = SubnetStore::from_json_text(c.text);
    if (c.records < 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->subnets.size(), std::size_t(c.records)) << c.name;
    }
    std::ofstream(dir / "subnet.json", std::ios::binary) << c.text;
    // The same bytes written to a file and loaded must equal the parsed store, or an empty
    // SubnetStore where parsing refused them, so a refused file reads as holding no subnets.
    EXPECT_EQ(SubnetStore::load_from(dir / "subnet.json"), got.value_or(SubnetStore{})) << c.name;
  }
  // QEV_HOME points at the temporary folder for this scope. load gives an empty store while
  // identity/ is missing, and reads the record once the file exists.
  qev::store_test::ScopedHome home(dir);
  EXPECT_EQ(SubnetStore::load(), SubnetStore{});  // no identity folder
  fs::create_directory(dir / "identity");
  std::ofstream(dir / "identity" / "subnet.json", std::ios::binary) << doc(kRecord);
  EXPECT_EQ(SubnetStore::load().subnets.size(), 1u);
}

TEST(Subnet, RecordValuesAndFind) {
  // The middle record uses the seven-field array form with the undecodable seed "bad". The third
  // has an empty seed and an empty created. All three records are kept.
  auto s = SubnetStore::from_json_text(
      R"({"subnets":[{"name":"home","seed_hex":")" + kHex +
      R"(","epoch":7,"prev_seed_hex":null,"created":"c"},["home","bad",1,"p","u","c2",true],{"name":"Work","seed_hex":"","epoch":0,"created":""}]})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->subnets.size(), 3u);
  const SubnetRecord& a = s->subnets[0];
  EXPECT_EQ(a, (SubnetRecord{"home", kHex, 7, std::nullopt, std::nullopt, "c", false}));
  EXPECT_TRUE(a.seed_bytes());
  EXPECT_EQ(s->subnets[1], (SubnetRecord{"home", "bad", 1, "p", "u", "c2", true}));
  EXPECT_FALSE(s->subnets[1].seed_bytes());  // kept, only the decode says no
  // find compares names byte for byte, so a different case or a trailing space finds nothing.
  EXPECT_EQ(s->find("home"), &s->subnets[0]);
  EXPECT_EQ(s->find("Home"), nullptr);
  EXPECT_EQ(s->find("home "), nullptr);
  EXPECT_EQ(s->find("Work"), &s->subnets[2]);
  EXPECT_EQ(s->find("work"), nullptr);
}
