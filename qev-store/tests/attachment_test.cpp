/*
 * Tests the attachment store, meaning the set of detached names read from a JSON document and used
 * to filter subnet records. from_json_text accepts an object with a "detached" string array, or an
 * array document holding one such array, and refuses malformed or ambiguous input. drop_detached
 * removes matching subnet records, and load() reads identity/attachment.json under the home
 * folder, falling back to an empty store.
 */
#include "store/attachment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/testing/files.hpp"

using namespace qev::attachment;
using qev::subnet::SubnetRecord;
using qev::subnet::SubnetStore;
namespace fs = std::filesystem;

TEST(Attachment, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    int names;  // -1: refused
  };
  // Duplicate names collapse into one, and a missing "detached" key means no names. Any key given
  // twice, even an unknown one, is refused, as are a byte-order mark, trailing text, and nesting
  // 128 levels deep (the object plus 127 arrays).
  const Case cases[] = {
      {"two names", R"({"detached":["a","b"]})", 2},
      {"name twice", R"({"detached":["a","b","a"]})", 2},
      {"missing", R"({"other":1})", 0},
      {"empty array doc", "[]", 0},
      {"array doc", R"([["a"]])", 1},
      {"array doc of two", R"([["a"],["b"]])", -1},
      {"detached null", R"({"detached":null})", -1},
      {"number element", R"({"detached":["a",1]})", -1},
      {"null element", R"({"detached":[null]})", -1},
      {"detached twice", R"({"detached":[],"detached":[]})", -1},
      {"unknown key twice", R"({"x":1,"x":1})", -1},
      {"byte-order mark", "\xEF\xBB\xBF{}", -1},
      {"trailing", "{} {}", -1},
      {"null", "null", -1},
      {"depth 128", R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}", -1},
  };
  for (const auto& c : cases) {
    auto got = AttachmentStore::from_json_text(c.text);
    if (c.names < 0)
      EXPECT_FALSE(got) << c.name;
    else
      EXPECT_EQ(got.value_or(AttachmentStore{{"?"}}).detached.size(), std::size_t(c.names)) << c.name;
  }
  auto a = AttachmentStore::from_json_text(R"({"detached":["b","a"]})");
  EXPECT_TRUE(a->is_detached("a"));
  // Matching is exact: case and surrounding spaces count.
  EXPECT_FALSE(a->is_detached("A"));
  EXPECT_FALSE(a->is_detached("a "));
}

TEST(Attachment, DropDetached) {
  auto rec = [](std::string n) { return SubnetRecord{std::move(n), "", 0, {}, {}, "", false}; };
  // "b" appears twice, so dropping it must remove every record with that name while keeping the
  // others in order.
  SubnetStore s{{rec("a"), rec("b"), rec("c"), rec("b"), rec("d")}};
  AttachmentStore none{{"zz"}};
  SubnetStore copy = s;
  none.drop_detached(copy);
  EXPECT_EQ(copy, s);
  AttachmentStore some{{"b", "d"}};
  some.drop_detached(copy);
  ASSERT_EQ(copy.subnets.size(), 2u);
  EXPECT_EQ(copy.subnets[0].name, "a");
  EXPECT_EQ(copy.subnets[1].name, "c");
  AttachmentStore all{{"a", "b", "c", "d"}};
  all.drop_detached(s);
  EXPECT_TRUE(s.subnets.empty());
}

TEST(Attachment, FilesAndPath) {
  qev::store_test::TempDir tmp;
  const fs::path& dir = tmp.path();
  qev::store_test::ScopedHome home(dir);
  // The path is identity/attachment.json under the home folder set by ScopedHome.
  EXPECT_EQ(path(), dir / "identity" / "attachment.json");
  EXPECT_EQ(AttachmentStore::load(), AttachmentStore{});
  fs::create_directory(dir / "identity");
  std::ofstream(path(), std::ios::binary) << R"({"detached":["x"]})";
  EXPECT_TRUE(AttachmentStore::load().is_detached("x"));
  // Each ofstream truncates the file. An empty file, like a missing one or one with a byte that is
  // not UTF-8, loads as an empty store rather than failing.
  std::ofstream(path(), std::ios::binary) << "";
  EXPECT_EQ(AttachmentStore::load(), AttachmentStore{});
  std::ofstream(path(), std::ios::binary) << "{\"detached\":[\"\xFF\"]}";
  EXPECT_EQ(AttachmentStore::load(), AttachmentStore{});
}
