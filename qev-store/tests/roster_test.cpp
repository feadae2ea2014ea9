/*
 * Checks RosterStore, which holds members keyed by subnet and public key plus tombstones, stored
 * in roster.json. from_json_text returns nothing when the text is refused, while load_from reads a
 * refused or missing file as the empty store. save_to writes fixed pretty JSON. upsert, tombstone,
 * clear_tombstone, get, is_live and for_subnet keep and query the two lists. The cases pin down
 * the object and array forms, the 127 nesting limit, exact bytes, replacement by lease epoch and
 * the tombstone rules.
 */
#include "store/roster.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "store/testing/files.hpp"

using namespace qev::roster;
using qev::json::Value;
namespace fs = std::filesystem;
using namespace qev::store_test;

namespace {

// Takes the subnet first, but RosterEntry takes the key before the subnet. The helper fills
// machine_id with "m", leaves the address empty and sets a fixed last_seen.
RosterEntry entry(std::string subnet, std::string key, std::uint64_t epoch, std::string label = "l") {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), "m", std::nullopt, "1700000000", epoch};
}

const std::string kMember =
    R"({"pubkey_hex":"k","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":5})";
const std::string kTomb = R"({"pubkey_hex":"k","subnet":"s","stamp":"9"})";

std::string with_member(const std::string& member) { return R"({"members":[)" + member + "]}"; }

// Inserts ,"key":value just before kMember's closing brace, so the new member comes last.
std::string member_with(const std::string& key, const std::string& value) {
  std::string m = kMember;
  m.insert(m.size() - 1, ",\"" + key + "\":" + value);
  return m;
}

// Removes "key":value together with the comma that follows it. When the key was last, it removes
// the comma left before the closing brace instead. For example, dropping lease_epoch cuts
// "lease_epoch":5 and then the comma after "1". This works only for values without commas or
// braces, which holds for every value in kMember.
std::string member_without(const std::string& key) {
  std::string m = kMember;
  auto at = m.find("\"" + key + "\"");
  auto end = m.find_first_of(",}", m.find(':', at));
  if (m[end] == ',') ++end;
  m.erase(at, end - at);
  if (m[m.size() - 2] == ',') m.erase(m.size() - 2, 1);
  return m;
}

}  // namespace

TEST(Roster, ReadingRules) {
  // The document object, the members array and the member object take the first three levels.
  const std::string deep_addr_ok = std::string(124, '[') + std::string(124, ']');  // 3 + 124 = 127
  // One more array reaches 128. It is refused under address but accepted under an unlisted key,
  // which is read past.
  const std::string deep_addr_bad = std::string(125, '[') + std::string(125, ']');
  struct Case {
    std::string name;
    std::string text;
    int members;  // -1: refused (reads as the empty store)
    int tombstones = 0;
  };
  // Unlisted keys at either level are skipped, even when repeated. A listed key appearing twice, a
  // required field missing or null, or a lease_epoch that is not a plain unsigned integer refuses
  // the whole text, even if the other members are good. The array form is [members, tombstones],
  // with 7-value member arrays and 3-value tombstone arrays.
  const Case cases[] = {
      {"empty object", "{}", 0},
      {"both lists", R"({"members":[)" + kMember + R"(],"tombstones":[)" + kTomb + "]}", 1, 1},
      {"no tombstones key", with_member(kMember), 1},
      {"extra top-level key", R"({"x":[1,{"y":null}],"members":[)" + kMember + "]}", 1},
      {"unlisted key repeated", R"({"x":1,"x":2,"members":[)" + kMember + "]}", 1},
      {"unknown member key", with_member(member_with("zz", "{\"q\":[1,2]}")), 1},
      {"address null", with_member(member_with("address", "null")), 1},
      {"address object", with_member(member_with("address", R"({"id":"k","addrs":[]})")), 1},
      {"lease_epoch u64 max", with_member(member_with("x", "0").replace(kMember.find("5"), 1, "18446744073709551615")), 1},
      {"members null", R"({"members":null})", -1},
      {"tombstones null", R"({"tombstones":null})", -1},
      {"members twice", R"({"members":[],"members":[]})", -1},
      {"member key twice", with_member(member_with("label", "\"l2\"")), -1},
      {"address twice", with_member(member_with("address", "1").insert(1, R"("address":2,)")), -1},
      {"missing label", with_member(member_without("label")), -1},
      {"missing lease_epoch", with_member(member_without("lease_epoch")), -1},
      {"label null", with_member(R"({"pubkey_hex":"k","subnet":"s","label":null,"machine_id":"m","last_seen":"1","lease_epoch":5})"), -1},
      {"label number", with_member(R"({"pubkey_hex":"k","subnet":"s","label":3,"machine_id":"m","last_seen":"1","lease_epoch":5})"), -1},
      {"lease_epoch -0", with_member(R"({"pubkey_hex":"k","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":-0})"), -1},
      {"lease_epoch 1.0", with_member(R"({"pubkey_hex":"k","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":1.0})"), -1},
      {"lease_epoch 1e0", with_member(R"({"pubkey_hex":"k","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":1e0})"), -1},
      {"lease_epoch 2^64", with_member(R"({"pubkey_hex":"k","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":18446744073709551616})"), -1},
      {"lease_epoch string", with_member(R"({"pubkey_hex":"k","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":"5"})"), -1},
      {"tombstone without stamp", R"({"tombstones":[{"pubkey_hex":"k","subnet":"s"}]})", -1},
      {"one bad member among good", R"({"members":[)" + kMember + "," + member_without("subnet") + "]}", -1},
      {"array forms", R"([[["k","s","l","m",null,"1",5]],[["k","s","9"]]])", 1, 1},
      {"store array of one", R"([[["k","s","l","m",{"id":"k"},"1",5]]])", 1},
      {"store array empty", "[]", 0},
      {"store array of three", "[[],[],[]]", -1},
      {"member of six values", R"([[["k","s","l","m",null,"1"]]])", -1},
      {"member of eight values", R"([[["k","s","l","m",null,"1",5,6]]])", -1},
      {"tombstone of two values", R"([[],[["k","s"]]])", -1},
      {"tombstone of four values", R"([[],[["k","s","9","x"]]])", -1},
      {"depth 127 in address", with_member(member_with("address", deep_addr_ok)), 1},
      {"depth 128 in address", with_member(member_with("address", deep_addr_bad)), -1},
      {"depth 128 in ignored key", with_member(member_with("ignored", deep_addr_bad)), 1},
      {"byte-order mark", "\xEF\xBB\xBF" + with_member(kMember), -1},
      {"trailing garbage", with_member(kMember) + " x", -1},
      {"trailing white space", with_member(kMember) + " \r\n\t", 1},
      {"not UTF-8", with_member(member_with("x", "\"\xFF\"")), -1},
      {"null document", "null", -1},
      {"empty text", "", -1},
      {"string document", "\"members\"", -1},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // A refused text gives nullopt here, and the loaded file is compared against the empty store
    // in that case.
    auto got = RosterStore::from_json_text(c.text);
    if (c.members < 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->members.size(), std::size_t(c.members)) << c.name;
      EXPECT_EQ(got->tombstones.size(), std::size_t(c.tombstones)) << c.name;
    }
    // The file reads the same, and a refused one as the empty store as a whole.
    spit(dir.path() / "roster.json", c.text);
    auto loaded = RosterStore::load_from(dir.path() / "roster.json");
    EXPECT_EQ(loaded, got.value_or(RosterStore{})) << c.name;
  }
  // A missing file also reads as the empty store.
  EXPECT_EQ(RosterStore::load_from(dir.path() / "missing.json"), RosterStore{});
}

TEST(Roster, ReadValues) {
  // The address keeps the first position of the repeated "id" but its last value. lease_epoch
  // accepts the uint64 maximum, and tombstone members may come in any order.
  auto s = RosterStore::from_json_text(
      R"({"members":[{"pubkey_hex":"k","subnet":"s","label":"l","machine_id":"m","address":{"id":"a","addrs":[{"Ip":"1.2.3.4:5"}],"id":"b"},"last_seen":"1","lease_epoch":18446744073709551615}],)"
      R"("tombstones":[{"stamp":"9","subnet":"s","pubkey_hex":"t"}]})");
  ASSERT_TRUE(s);
  const RosterEntry& m = s->members.at(0);
  EXPECT_EQ(m.lease_epoch, UINT64_MAX);
  ASSERT_TRUE(m.address);
  EXPECT_EQ(m.address->dump(), R"({"id":"b","addrs":[{"Ip":"1.2.3.4:5"}]})");
  EXPECT_EQ(s->tombstones.at(0), (Tombstone{"t", "s", "9"}));
  // A null address reads as no address, and to_json then leaves out the address key entirely.
  auto n = RosterStore::from_json_text(with_member(member_with("address", "null")));
  EXPECT_FALSE(n->members.at(0).address);
  EXPECT_EQ(qev::json::pretty(n->to_json())->find("address"), std::string::npos);
  // Unknown keys are read past and never written back.
  auto u = RosterStore::from_json_text(R"({"zz":1,"members":[)" + member_with("yy", "[2]") + "]}");
  ASSERT_TRUE(u);
  const std::string out = qev::json::pretty(u->to_json()).value();
  EXPECT_EQ(out.find("zz"), std::string::npos);
  EXPECT_EQ(out.find("yy"), std::string::npos);
}

TEST(Roster, ExactBytes) {
  TempDir dir;
  // save_to creates the missing a/b folders. The empty store is exactly 39 bytes with no trailing
  // newline, and no .tmp file is left beside it.
  const fs::path p = dir.path() / "a" / "b" / "roster.json";
  ASSERT_TRUE(RosterStore{}.save_to(p));
  const std::string empty = "{\n  \"members\": [],\n  \"tombstones\": []\n}";
  EXPECT_EQ(slurp(p), empty);
  EXPECT_EQ(empty.size(), 39u);
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));

  RosterStore s;
  Value card = Value::object();
  card["id"] = "ab";
  card["addrs"] = Value::array();
  // upsert_parts takes the subnet before the key, the reverse of RosterEntry's field order.
  s.upsert_parts("home", "ab", "t\tab \x01 caf\xC3\xA9 a/b", "m", card, "1700000000", 7);
  s.tombstone("home", "cd", "17");
  ASSERT_TRUE(s.save_to(p));
  EXPECT_EQ(slurp(p),
            "{\n"
            "  \"members\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"ab\",\n"
            "      \"subnet\": \"home\",\n"
            "      \"label\": \"t\\tab \\u0001 caf\xC3\xA9 a/b\",\n"
            "      \"machine_id\": \"m\",\n"
            "      \"address\": {\n"
            "        \"id\": \"ab\",\n"
            "        \"addrs\": []\n"
            "      },\n"
            "      \"last_seen\": \"1700000000\",\n"
            "      \"lease_epoch\": 7\n"
            "    }\n"
            "  ],\n"
            "  \"tombstones\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"cd\",\n"
            "      \"subnet\": \"home\",\n"
            "      \"stamp\": \"17\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(Roster, RoundTrip) {
  TempDir dir;
  RosterStore s;
  // The card's unusual member order checks that the address keeps its member order through a save
  // and load.
  auto card = Value::parse(R"({"zeta":1,"id":"k","addrs":[{"Ip":"127.0.0.1:1"},{"Relay":"https://r/"}],"alpha":{"b":1.5,"a":-3}})");
  s.upsert(RosterEntry{"k1", "home", "lbl", "mid", card, "1", 3});
  // The same key k2 in two subnets makes two separate members.
  s.upsert(entry("work", "k2", UINT64_MAX));
  s.upsert(entry("home", "k2", 0));
  s.tombstone("home", "k9", "5");
  s.tombstone("work", "k1", "6");
  const fs::path p = dir.path() / "roster.json";
  ASSERT_TRUE(s.save_to(p));
  auto back = RosterStore::load_from(p);
  // Equality covers members and tombstones in order. The dump comparison adds the address's member
  // order, since dump output is text.
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.members[0].address->dump(), card.dump());  // key order kept

  // load() and save() go through the data folder.
  ScopedHome home(dir.path());
  ASSERT_TRUE(s.save());
  EXPECT_TRUE(fs::exists(dir.path() / "identity" / "roster.json"));
  EXPECT_EQ(RosterStore::load(), s);
}

TEST(Roster, SaveFailures) {
  TempDir dir;
  spit(dir.path() / "file", "x");
  auto r = RosterStore{}.save_to(dir.path() / "file" / "roster.json");  // parent is a file
  ASSERT_FALSE(r);
  // Every I/O error message starts with "roster store io: " followed by the detail.
  EXPECT_TRUE(r.error().message().starts_with("roster store io: ")) << r.error().message();
  EXPECT_EQ(RosterError{"boom"}.message(), "roster store io: boom");

  // A label with invalid UTF-8 fails the save, and the earlier file keeps its bytes "old".
  RosterStore bad;
  bad.upsert(entry("s", "k", 1, "\xFF"));
  spit(dir.path() / "roster.json", "old");
  auto w = bad.save_to(dir.path() / "roster.json");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("UTF-8"), std::string::npos);
  EXPECT_EQ(slurp(dir.path() / "roster.json"), "old");

  fs::create_directory(dir.path() / "dir.json");
  spit(dir.path() / "dir.json" / "x", "x");
  EXPECT_FALSE(RosterStore{}.save_to(dir.path() / "dir.json"));  // rename onto a non-empty folder
}

TEST(Roster, UpsertRules) {
  struct Case {
    std::uint64_t stored;
    std::uint64_t offered;
    UpsertOutcome outcome;
  };
  // upsert replaces a member only when the offered lease_epoch is strictly greater. An equal or
  // smaller epoch gives Unchanged, so UINT64_MAX is never superseded. A replacement swaps in the
  // whole entry, dropping the old address, and keeps the member's position.
  const Case cases[] = {
      {5, 5, UpsertOutcome::Unchanged},
      {5, 6, UpsertOutcome::Updated},
      {5, 4, UpsertOutcome::Unchanged},
      {UINT64_MAX, 0, UpsertOutcome::Unchanged},
      {0, UINT64_MAX, UpsertOutcome::Updated},
  };
  for (const auto& c : cases) {
    RosterStore s;
    RosterEntry old = entry("s", "k", c.stored, "old");
    old.address = Value::parse(R"({"id":"k"})");
    EXPECT_EQ(s.upsert(old), UpsertOutcome::Inserted);
    // A second member shows that the replacement happens in place at index 0 rather than by
    // appending.
    s.upsert(entry("s", "other", 1));
    RosterEntry neu = entry("s", "k", c.offered, "new");  // no address
    EXPECT_EQ(s.upsert(neu), c.outcome);
    ASSERT_EQ(s.members.size(), 2u);
    EXPECT_EQ(s.members[0], c.outcome == UpsertOutcome::Updated ? neu : old);  // in place, whole
  }

  RosterStore s;
  s.upsert(entry("s", "k", 9, "a"));
  s.upsert_parts("s", "k", "b", "m2", std::nullopt, "2", 1);  // smaller epoch still replaces
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_EQ(s.members[0], (RosterEntry{"k", "s", "b", "m2", std::nullopt, "2", 1}));
  // The same key in another subnet is a new member.
  s.upsert_parts("t", "k", "c", "m", std::nullopt, "3", 0);
  EXPECT_EQ(s.members.size(), 2u);

  // Keys are exact bytes, subnet first.
  EXPECT_NE(s.get("s", "k"), nullptr);
  EXPECT_EQ(s.get("k", "s"), nullptr);
  EXPECT_EQ(s.get("S", "k"), nullptr);
  EXPECT_EQ(s.get("s", "k "), nullptr);

  // Several members of one key: the first is the one found and the one replaced.
  RosterStore dup;
  // members is set directly because upsert would replace a same-key member rather than add a
  // duplicate.
  dup.members = {entry("s", "k", 1, "first"), entry("s", "k", 1, "second")};
  EXPECT_EQ(dup.get("s", "k")->label, "first");
  EXPECT_EQ(dup.upsert(entry("s", "k", 2, "third")), UpsertOutcome::Updated);
  EXPECT_EQ(dup.members[0].label, "third");
  EXPECT_EQ(dup.members[1].label, "second");
}

TEST(Roster, Tombstones) {
  RosterStore s;
  s.upsert(entry("s", "k", 1));
  // A repeated tombstone for a key keeps the first stamp, so 200 is ignored. A tombstone hides the
  // member from is_live, but get still finds it.
  s.tombstone("s", "k", "100");
  s.tombstone("s", "k", "200");
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0].stamp, "100");
  EXPECT_NE(s.get("s", "k"), nullptr);
  EXPECT_FALSE(s.is_live("s", "k"));
  // Upserting a tombstoned key stores it without touching the tombstone.
  EXPECT_EQ(s.upsert(entry("s", "k", 2)), UpsertOutcome::Updated);
  EXPECT_TRUE(s.is_tombstoned("s", "k"));
  EXPECT_EQ(s.upsert(entry("s", "j", 2)), UpsertOutcome::Inserted);
  s.tombstone("s", "j", "1");
  EXPECT_FALSE(s.is_live("s", "j"));
  // clear_tombstone reports whether anything was removed, so a second call returns false. A key
  // with no member is never live.
  EXPECT_TRUE(s.clear_tombstone("s", "j"));
  EXPECT_TRUE(s.is_live("s", "j"));
  EXPECT_FALSE(s.clear_tombstone("s", "j"));
  EXPECT_FALSE(s.is_live("s", "nobody"));

  // A loaded file may hold two tombstones of one key: both go, order of the rest kept.
  auto l = RosterStore::from_json_text(R"({"tombstones":[["k","s","1"],["a","s","2"],["k","s","3"],["b","s","4"]]})");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->clear_tombstone("s", "k"));
  ASSERT_EQ(l->tombstones.size(), 2u);
  EXPECT_EQ(l->tombstones[0].pubkey_hex, "a");
  EXPECT_EQ(l->tombstones[1].pubkey_hex, "b");
}

TEST(Roster, ForSubnetCopies) {
  RosterStore s;
  s.upsert(entry("home", "a", 1));
  s.upsert(entry("work", "b", 1));
  s.upsert(entry("home", "c", 1));
  s.tombstone("work", "x", "1");
  s.tombstone("home", "y", "2");
  s.tombstone("home", "z", "3");
  // for_subnet copies the matching members and tombstones in their original order. Changes to the
  // copy do not reach s.
  RosterStore h = s.for_subnet("home");
  ASSERT_EQ(h.members.size(), 2u);
  EXPECT_EQ(h.members[0].pubkey_hex, "a");
  EXPECT_EQ(h.members[1].pubkey_hex, "c");
  ASSERT_EQ(h.tombstones.size(), 2u);
  EXPECT_EQ(h.tombstones[0].pubkey_hex, "y");
  EXPECT_EQ(h.tombstones[1].pubkey_hex, "z");
  h.upsert_parts("home", "a", "changed", "m", std::nullopt, "9", 0);
  h.clear_tombstone("home", "y");
  EXPECT_EQ(s.get("home", "a")->label, "l");
  EXPECT_TRUE(s.is_tombstoned("home", "y"));

  // Subnet matching is exact bytes, so "HOME" matches nothing and gives an empty store that writes
  // as the 39-byte empty file.
  RosterStore none = s.for_subnet("HOME");
  EXPECT_EQ(none, RosterStore{});
  EXPECT_EQ(qev::json::pretty(none.to_json()).value(), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
}
