/*
 * Checks the JSON layer. parse turns strict text into a Node tree, or returns nothing on
 * rejection. to_value and record convert Nodes into generic Values or per-field pointers, and the
 * need_/opt_ readers extract typed fields. pretty and compact write Values back to text.
 * Conversion and typed reads signal failure by throwing json::Refused, while the writers return an
 * error string. The cases pin down the nesting limit of 127, duplicate-key handling, number kinds
 * and exact output bytes.
 */
#include "store/json.hpp"

#include <gtest/gtest.h>

#include <string>

using qev::json::Node;
using qev::json::Value;
namespace json = qev::json;

namespace {
// Wraps inner in depth bracket pairs, giving nesting depth depth; for example, nest(3) is
// "[[[]]]".
std::string nest(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}
}  // namespace

TEST(Json, StrictSyntax) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Only space, tab, CR and LF count as white space, and the text must be exactly one value.
  // nest(127) passes while nest(128) fails, so 127 is the deepest nesting accepted.
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{}\n ", true},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"{}\f", false},            // form feed is not JSON white space
      {"\v{}", false},
      {"{} x", false},  // trailing garbage
      {"{}{}", false},
      {"", false},
      {"   ", false},
      {"{\"a\":1,}", false},
      {"/* c */{}", false},
      {"{\"a\":\"\xC3\xA9\"}", true},
      {"{\"a\":\"\xC3\"}", false},         // truncated UTF-8
      {"{\"a\":\"\xC0\xAF\"}", false},     // overlong encoding
      {"{\"a\":\"\\ud800\"}", false},      // lone surrogate
      {"{\"a\":\"\xED\xA0\x80\"}", false}, // encoded surrogate
      {"\xC3\xA9", false},
      {"null", true},
      {nest(127), true},
      {nest(128), false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::parse(c.text).has_value(), c.ok) << c.text;
}

TEST(Json, NumberKindsAndDeepNodes) {
  // The kind follows the number's text. -0 is Negative. 2^64 no longer fits in Unsigned and
  // becomes Float. Any fraction or exponent makes a Float, even for integral values such as 1.0 or
  // 1e2.
  auto n = json::parse("[0, -0, 18446744073709551615, 18446744073709551616, 1.0, 1e2, -5]");
  ASSERT_TRUE(n);
  using K = Node::Kind;
  const K want[] = {K::Unsigned, K::Negative, K::Unsigned, K::Float, K::Float, K::Float, K::Negative};
  ASSERT_EQ(n->items.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(n->items[i].kind, want[i]) << i;
  EXPECT_EQ(n->items[2].unsigned_value, UINT64_MAX);

  // Past the limit, a kept-aside Deep node when the reader asked for it.
  auto deep = json::parse("{\"x\":" + nest(127) + "}", /*limit_ignored=*/false);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->members.at(0).second.kind, K::Array);
  const Node* p = &deep->members.at(0).second;
  // p starts on the depth-2 array and steps down 125 times to reach the depth-127 array. That
  // array's single item is the Deep node.
  for (int d = 2; d < 127; ++d) p = &p->items.at(0);
  ASSERT_EQ(p->items.size(), 1u);
  EXPECT_EQ(p->items[0].kind, K::Deep);
  // A tree holding a Deep node cannot become a Value. With limit_ignored true, the same text fails
  // to parse at all.
  EXPECT_THROW((void)json::to_value(*deep), json::Refused);
  EXPECT_FALSE(json::parse("{\"x\":" + nest(127) + "}", /*limit_ignored=*/true));
  // Far deeper input costs no stack.
  EXPECT_TRUE(json::parse(nest(200000), false));
}

TEST(Json, GenericValuesKeepFirstPositionLastValue) {
  // A repeated key keeps the position of its first occurrence and the value of its last. Here "b"
  // stays first but holds the array, and the inner "y" stays ahead of "x" with the value 3.
  auto n = json::parse(R"({"b":1,"a":{"y":1,"x":2,"y":3},"b":[true,null,"s"]})");
  ASSERT_TRUE(n);
  Value v = json::to_value(*n);
  EXPECT_EQ(json::compact(v).value(), R"({"b":[true,null,"s"],"a":{"y":3,"x":2}})");
  // -0 is written back as 0, and both the uint64 maximum and the int64 minimum round-trip exactly.
  auto m = json::parse("[-0, 1.5, 18446744073709551615, -9223372036854775808]");
  EXPECT_EQ(json::compact(json::to_value(*m)).value(), "[0,1.5,18446744073709551615,-9223372036854775808]");
}

TEST(Json, RecordsInBothForms) {
  static constexpr std::string_view fields[] = {"a", "b", "c"};
  // With 2 as the count, arrays of 2 or 3 values are accepted and others refused, and objects may
  // leave listed fields out. Listed refuses only a repeated listed key, so "z" twice passes, while
  // Any refuses a repeat of any key.
  const json::RecordShape listed{"struct T", fields, 2, json::Repeats::Listed};
  const json::RecordShape any{"struct T", fields, 2, json::Repeats::Any};
  struct Case {
    std::string text;
    bool listed_ok;
    bool any_ok;
  };
  const Case cases[] = {
      {R"({"a":1,"c":2})", true, true},         {R"({"a":1,"a":2})", false, false},
      {R"({"z":1,"z":2,"a":0})", true, false},  {R"([1,2])", true, true},
      {R"([1,2,3])", true, true},               {R"([1])", false, false},
      {R"([1,2,3,4])", false, false},           {R"("x")", false, false},
      {R"(null)", false, false},
  };
  for (const auto& c : cases) {
    auto n = json::parse(c.text);
    ASSERT_TRUE(n) << c.text;
    bool ok = true;
    try {
      (void)json::record(*n, listed);
    } catch (const json::Refused&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.listed_ok) << c.text;
    ok = true;
    try {
      (void)json::record(*n, any);
    } catch (const json::Refused&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.any_ok) << c.text;
  }
  // record returns one pointer per field in field order, with null for a field the object lacks,
  // whatever the member order.
  auto n = json::parse(R"({"c":3,"a":1})");
  auto f = json::record(*n, listed);
  EXPECT_EQ(f[0]->unsigned_value, 1u);
  EXPECT_EQ(f[1], nullptr);
  EXPECT_EQ(f[2]->unsigned_value, 3u);
}

TEST(Json, TypedReads) {
  // need_u64 accepts only an Unsigned node. Null, -0, 1.0, the string "7" and true are all
  // refused.
  auto n = json::parse(R"(["s", null, 7, -0, 1.0, "7", true])");
  const auto& it = n->items;
  EXPECT_EQ(json::need_string(&it[0], "f"), "s");
  EXPECT_THROW((void)json::need_string(&it[1], "f"), json::Refused);
  EXPECT_THROW((void)json::need_string(nullptr, "f"), json::Refused);
  EXPECT_EQ(json::need_u64(&it[2], "f"), 7u);
  for (int i : {1, 3, 4, 5, 6}) EXPECT_THROW((void)json::need_u64(&it[i], "f"), json::Refused) << i;
  // opt_string maps a null pointer or a JSON null to nullopt, but still refuses a present value
  // that is not a string.
  EXPECT_EQ(json::opt_string(&it[1], "f"), std::nullopt);
  EXPECT_EQ(json::opt_string(nullptr, "f"), std::nullopt);
  EXPECT_THROW((void)json::opt_string(&it[2], "f"), json::Refused);
  EXPECT_TRUE(json::need_bool(&it[6], "f"));
  EXPECT_THROW((void)json::need_bool(&it[1], "f"), json::Refused);
  EXPECT_THROW((void)json::need_array(&it[1], "f"), json::Refused);
  EXPECT_THROW((void)json::need_object(&it[1], "f"), json::Refused);
}

TEST(Json, WritersLayoutAndEscapes) {
  Value v = Value::object();
  v["s"] = std::string("q\"b\\/\t\b\f\n\r\x01\x1f\xC3\xA9");
  v["e"] = Value::array();
  v["o"] = Value::object();
  v["n"] = Value::array({1, -2, 1.5});
  EXPECT_EQ(json::pretty(v).value(),
            "{\n  \"s\": \"q\\\"b\\\\/\\t\\b\\f\\n\\r\\u0001\\u001f\xC3\xA9\",\n  \"e\": [],\n  \"o\": {},\n"
            "  \"n\": [\n    1,\n    -2,\n    1.5\n  ]\n}");
  EXPECT_EQ(json::compact(v).value(), "{\"s\":\"q\\\"b\\\\/\\t\\b\\f\\n\\r\\u0001\\u001f\xC3\xA9\",\"e\":[],\"o\":{},"
                                      "\"n\":[1,-2,1.5]}");
  // An invalid UTF-8 string makes the writer return an error rather than throw.
  auto bad = json::pretty(Value(std::string("\xFF")));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid UTF-8"), std::string::npos);
}

TEST(Json, ValueEquality) {
  // Object equality ignores member order, while array equality does not. An integer never equals a
  // float, as in 1 versus 1.0, yet 1e0 equals 1.0 and -0 equals 0. Each pair is checked in both
  // directions to confirm the comparison is symmetric.
  auto val = [](const char* t) { return json::to_value(*json::parse(t)); };
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"([1,2])", R"([2,1])", false},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"1e0", "1.0", true},
      {"-0", "0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"-1", "18446744073709551615", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", true},
      {R"({"a":{"x":1}})", R"({"a":{"x":1.0}})", false},
      {"null", "false", false},
      {R"("a")", R"("a")", true},
      {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::equal(val(c.a), val(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json::equal(val(c.b), val(c.a)), c.equal) << c.b << " vs " << c.a;
  }
  // Built values of mixed integer storage compare by value.
  EXPECT_TRUE(json::equal(Value(std::int64_t{5}), Value(std::uint64_t{5})));
}
