/*
 * Tests reading, writing and pruning of a SubnetRegistry. from_json_text either returns a registry
 * or an error string. It accepts object or positional-array forms of the registry, its instances
 * and its node labels. Within each struct it rejects wrong types, duplicate fields and excess
 * nesting, while ignoring unknown keys and letting repeated map keys overwrite. to_json writes a
 * fixed field order with sorted keys and omits empty optionals, so compact output parses back to
 * an equal registry. remove_nodes drops matching instances and any by_id entry left empty.
 */
#include "net/registry.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qev::net::registry;

namespace {

// The three required fields only; every optional field is absent.
const std::string kInst = R"({"node":"n","status":"Active","epoch":1})";
// Wraps one instance in by_id under subnet id "a".
std::string doc_with(const std::string& instance) { return R"({"by_id":{"a":[)" + instance + "]}}"; }
// Appends extra members to the minimal instance, so a repeated node key becomes a duplicate field.
std::string inst_with(const std::string& extra) {
  return R"({"node":"n","status":"Active","epoch":1,)" + extra + "}";
}

// Builds an Active instance at epoch 1 whose six optional fields are all empty, in the same
// nine-field order as the array form.
Instance inst(std::string node) { return Instance{std::move(node), Status::Active, 1, {}, {}, {}, {}, {}, {}}; }

}  // namespace

TEST(Registry, ReadingRules) {
  // why is a substring that the refusal must contain; an empty why checks only whether parsing
  // succeeded.
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string why = "";  // part of the refusal text
  };
  // The top object, by_id, the array under "a" and the instance object give 4 levels. With the 123
  // brackets that makes 127, the deepest accepted, and the extra bracket in the depth 128 case
  // must be refused.
  const std::string deep = std::string(123, '[') + std::string(123, ']');  // 4 levels above
  const Case cases[] = {
      {"empty object", "{}", true},
      {"minimal instance", doc_with(kInst), true},
      {"all fields", doc_with(inst_with(R"("resources":"r","last_active_ms":18446744073709551615,"shell_adapters":["x"],"node_label":"l","machine_id":"m","endpoint_type":"e")")), true},
      {"optional nulls", doc_with(inst_with(R"("resources":null,"last_active_ms":null,"node_label":null,"machine_id":null,"endpoint_type":null)")), true},
      {"unit variant object", doc_with(R"({"node":"n","status":{"Offline":null},"epoch":1})"), true},
      {"unknown keys", R"({"x":1,"x":2,"by_id":{},"node_labels":{"k":{"label":"l","epoch":0,"z":[]}}})", true},
      {"map key twice", R"({"by_id":{"a":[],"a":[]}})", true},
      {"array forms", R"([{"a":[["n","Dormant",2],["m","Suspended",3,null,5,["s"],"l","m","e"]]},{"k":["l",4]}])", true},
      {"empty array", "[]", true},
      {"missing epoch", doc_with(R"({"node":"n","status":"Active"})"), false, "missing field `epoch`"},
      {"lower-case status", doc_with(R"({"node":"n","status":"active","epoch":1})"), false, "unknown variant"},
      {"status null", doc_with(R"({"node":"n","status":null,"epoch":1})"), false, "variant identifier"},
      {"status object with value", doc_with(R"({"node":"n","status":{"Active":1},"epoch":1})"), false},
      {"status object of two", doc_with(R"({"node":"n","status":{"Active":null,"Offline":null},"epoch":1})"), false},
      {"shell_adapters null", doc_with(inst_with(R"("shell_adapters":null)")), false},
      {"shell_adapters number", doc_with(inst_with(R"("shell_adapters":[1])")), false},
      {"epoch -0", doc_with(R"({"node":"n","status":"Active","epoch":-0})"), false},
      {"epoch 1.0", doc_with(R"({"node":"n","status":"Active","epoch":1.0})"), false},
      {"epoch 2^64", doc_with(R"({"node":"n","status":"Active","epoch":18446744073709551616})"), false},
      {"epoch string", doc_with(R"({"node":"n","status":"Active","epoch":"1"})"), false},
      {"last_active_ms 1.5", doc_with(inst_with(R"("last_active_ms":1.5)")), false},
      {"node twice", doc_with(inst_with(R"("node":"m")")), false, "duplicate field `node`"},
      {"by_id twice", R"({"by_id":{},"by_id":{}})", false},
      {"by_id null", R"({"by_id":null})", false},
      {"node_labels null", R"({"node_labels":null})", false},
      {"label missing epoch", R"({"node_labels":{"k":{"label":"l"}}})", false, "missing field `epoch`"},
      {"label array of one", R"({"node_labels":{"k":["l"]}})", false, "struct NodeLabel with 2 elements"},
      {"label array of three", R"({"node_labels":{"k":["l",1,2]}})", false, "struct NodeLabel with 2 elements"},
      {"instance array of two", R"({"by_id":{"a":[["n","Active"]]}})", false, "struct Instance with 9 elements"},
      {"instance array of ten", R"({"by_id":{"a":[["n","Active",1,null,null,[],null,null,null,1]]}})", false, "struct Instance with 9 elements"},
      {"instance a string", R"({"by_id":{"a":["n"]}})", false, "struct Instance"},
      {"registry array of three", "[{},{},{}]", false, "struct SubnetRegistry"},
      {"not an object", "3", false, "struct SubnetRegistry"},
      {"bad value under repeated key", R"({"by_id":{"a":[1],"a":[]}})", false},
      {"depth 127", R"({"by_id":{"a":[{"node":"n","status":"Active","epoch":1,"x":)" + deep + "}]}}", true},
      {"depth 128", R"({"by_id":{"a":[{"node":"n","status":"Active","epoch":1,"x":[)" + deep + "]}]}}", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"trailing", "{}]", false},
  };
  // A failed parse with a non-empty why must also name the reason, so a refusal for the wrong
  // cause still fails the test.
  for (const auto& c : cases) {
    auto r = SubnetRegistry::from_json_text(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r && !c.why.empty()) {
      EXPECT_NE(r.error().find(c.why), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

// The registry is given as a two-element array of by_id then node_labels. "b" appears twice and
// the later value wins.
TEST(Registry, ReadValues) {
  auto r = SubnetRegistry::from_json_text(
      R"([{"b":[["m","Suspended",3,null,5,["s"],"l","mid","e"]],"a":[{"node":"n","status":{"Dormant":null},"epoch":2}],"b":[["x","Offline",9]]},{"k":["l",4]}])");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->by_id.size(), 2u);
  // An object-form status such as {"Dormant":null} reads the same as the bare string.
  EXPECT_EQ(r->by_id.at("a").at(0), (Instance{"n", Status::Dormant, 2, {}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(r->by_id.at("b"), std::vector<Instance>{(Instance{"x", Status::Offline, 9, {}, {}, {}, {}, {}, {}})});
  EXPECT_EQ(r->node_labels.at("k"), (NodeLabel{"l", 4}));
  auto full = SubnetRegistry::from_json_text(R"({"by_id":{"a":[["m","Suspended",3,null,5,["s"],"l","mid","e"]]}})");
  // Positions in the nine-element array are node, status, epoch, resources, last_active_ms,
  // shell_adapters, node_label, machine_id, endpoint_type. A null resources stays empty.
  EXPECT_EQ(full->by_id.at("a").at(0), (Instance{"m", Status::Suspended, 3, {}, 5, {"s"}, "l", "mid", "e"}));
}

TEST(Registry, Writing) {
  auto empty = SubnetRegistry::from_json_text("{}");
  ASSERT_TRUE(empty);
  // Even an empty registry writes both top-level keys.
  EXPECT_EQ(qev::json::pretty(empty->to_json()).value(), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");

  // The input scrambles key order, adds unknown keys zz and q, and gives y a null resources and
  // empty shell_adapters.
  auto r = SubnetRegistry::from_json_text(
      R"({"zz":1,"node_labels":{"b":{"epoch":2,"label":"B"},"a":{"label":"A","epoch":1}},)"
      R"("by_id":{"y":[{"node":"n2","status":"Offline","epoch":4,"resources":null,"shell_adapters":[],"q":1}],)"
      R"("x":[{"endpoint_type":"e","machine_id":"m","node_label":"l","shell_adapters":["s1","s2"],"last_active_ms":7,"resources":"r","epoch":3,"status":"Active","node":"n1"}]}})");
  ASSERT_TRUE(r) << r.error();
  // The output uses the fixed field order, with map keys sorted (x before y, a before b). Unknown
  // keys are dropped, and null or empty optionals are left out, as the bare y instance shows.
  EXPECT_EQ(qev::json::pretty(r->to_json()).value(),
            "{\n"
            "  \"by_id\": {\n"
            "    \"x\": [\n"
            "      {\n"
            "        \"node\": \"n1\",\n"
            "        \"status\": \"Active\",\n"
            "        \"epoch\": 3,\n"
            "        \"resources\": \"r\",\n"
            "        \"last_active_ms\": 7,\n"
            "        \"shell_adapters\": [\n"
            "          \"s1\",\n"
            "          \"s2\"\n"
            "        ],\n"
            "        \"node_label\": \"l\",\n"
            "        \"machine_id\": \"m\",\n"
            "        \"endpoint_type\": \"e\"\n"
            "      }\n"
            "    ],\n"
            "    \"y\": [\n"
            "      {\n"
            "        \"node\": \"n2\",\n"
            "        \"status\": \"Offline\",\n"
            "        \"epoch\": 4\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"node_labels\": {\n"
            "    \"a\": {\n"
            "      \"label\": \"A\",\n"
            "      \"epoch\": 1\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"label\": \"B\",\n"
            "      \"epoch\": 2\n"
            "    }\n"
            "  }\n"
            "}");
  // The compact form must parse back to a registry equal to the one written.
  auto back = SubnetRegistry::from_json_text(qev::json::compact(r->to_json()).value());
  EXPECT_EQ(back.value(), *r);
  // Each status writes as a plain string equal to its status_name.
  for (Status s : {Status::Active, Status::Dormant, Status::Suspended, Status::Offline})
    EXPECT_EQ(to_json(s).dump(), "\"" + std::string(status_name(s)) + "\"");
}

// Instance nodes are matched by exact bytes. Node "k1" occurs twice in "a" and once in "b", and
// "c" is empty from the start.
TEST(Registry, RemoveNodes) {
  SubnetRegistry r;
  r.by_id["a"] = {inst("k1"), inst("k2"), inst("k1")};
  r.by_id["b"] = {inst("k1")};
  r.by_id["c"] = {};
  r.by_id["d"] = {inst("K1"), inst("k3")};
  r.node_labels["k1"] = NodeLabel{"l", 1};

  SubnetRegistry copy = r;
  // An empty set removes no instances but still drops by_id entries that are empty, so "c" goes.
  EXPECT_EQ(copy.remove_nodes({}), 0u);
  EXPECT_EQ(copy.by_id.size(), 3u);  // the empty entry went anyway
  EXPECT_FALSE(copy.by_id.contains("c"));

  // The count is instances removed: two k1 in a, one in b and k3 in d make 4. b is left empty and
  // goes with c.
  EXPECT_EQ(r.remove_nodes({"k1", "k3"}), 4u);
  ASSERT_EQ(r.by_id.size(), 2u);
  EXPECT_EQ(r.by_id.at("a"), std::vector<Instance>{inst("k2")});
  EXPECT_EQ(r.by_id.at("d"), std::vector<Instance>{inst("K1")});  // exact bytes
  // node_labels keeps its k1 entry, so removal touches only by_id.
  EXPECT_EQ(r.node_labels.size(), 1u);
}
