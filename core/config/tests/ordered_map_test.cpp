/*
 * Checks a key/value map that remembers insertion order, through its YAML and JSON forms and
 * through Set and Get. Text goes in by UnmarshalYAML or UnmarshalJSON, and key order, values and
 * the exact output text are compared. Each test builds its own maps, so none depends on another
 * having run.
 */
#include "config/ordered_map.hpp"

#include "common/json.hpp"
#include "common/structure/yaml.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace krav::config {
namespace {

using structure::Value;

std::vector<std::string> Keys(const OrderedMap& m) {
  std::vector<std::string> out;
  for (const auto& p : m) out.push_back(p.Key);
  return out;
}

TEST(OrderedMap, YAMLKeepsDocumentOrderBothWays) {
  auto doc = structure::ReadYAML("b: 1\na: [x, y]\nc: {z: 1, y: 2}\n");
  ASSERT_TRUE(doc);
  OrderedMap m;
  // The unmarshal calls return an error that tests false on success, so ASSERT_FALSE means the
  // read worked.
  ASSERT_FALSE(m.UnmarshalYAML(*doc));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(structure::WriteYAML(m.MarshalYAML()), "b: 1\na:\n  - x\n  - y\nc:\n  z: 1\n  y: 2\n");
  // JSON keeps the list order; values that are plain tables come out sorted.
  EXPECT_EQ(m.MarshalJSON(), "{\"b\"\n:1\n,\"a\"\n:[\"x\",\"y\"]\n,\"c\"\n:{\"y\":2,\"z\":1}\n}");
  EXPECT_EQ(json::Write(m.ToJSON()), R"({"b":1,"a":["x","y"],"c":{"y":2,"z":1}})");

  auto seq = structure::ReadYAML("- a\n- b\n");
  ASSERT_TRUE(seq);
  OrderedMap bad;
  EXPECT_EQ(bad.UnmarshalYAML(*seq).Message(), "pipeline must contain YAML mapping, has sequence");
  EXPECT_EQ(bad.UnmarshalYAML(Value("x")).Message(), "pipeline must contain YAML mapping, has scalar");
}

TEST(OrderedMap, SetGetAndTheNilMap) {
  // A default-constructed map is nil and written as null, while New() gives one that is not nil
  // and written as {}.
  OrderedMap nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.Len(), 0u);
  EXPECT_EQ(nil.MarshalJSON(), "null");
  EXPECT_EQ(structure::WriteYAML(nil.MarshalYAML()), "null\n");
  EXPECT_EQ(nil.begin(), nil.end());

  OrderedMap m = OrderedMap::New();
  EXPECT_FALSE(m.IsNil());
  EXPECT_EQ(m.MarshalJSON(), "{}");
  EXPECT_FALSE(m.Set("x", int64_t{1}).second);
  EXPECT_FALSE(m.Set("y", int64_t{2}).second);
  // Overwriting x hands back the old value 1 and keeps its slot, so the order stays x, y.
  auto [old, present] = m.Set("x", "three");
  EXPECT_TRUE(present);
  EXPECT_EQ(old, Value(int64_t{1}));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"x", "y"}));
  ASSERT_NE(m.Get("x"), nullptr);
  EXPECT_EQ(*m.Get("x"), Value("three"));
  EXPECT_EQ(m.Get("nope"), nullptr);

  OrderedMap copy = m;
  // The copy has its own entries: adding z makes 3 there and leaves 2 in m.
  copy.Set("z", true);
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(copy.Len(), 3u);
  EXPECT_FALSE(copy == m);
  copy = m;
  EXPECT_TRUE(copy == m);
}

TEST(OrderedMap, JSONReading) {
  OrderedMap m;
  // b comes twice: the last value wins but the first position stays, giving b, a, c. The null
  // under c is stored, not dropped.
  ASSERT_FALSE(m.UnmarshalJSON(R"( {"b": 1, "a": {"k": [1, "<&>"]}, "b": "again", "c": null} )"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*m.Get("b"), Value("again"));
  EXPECT_TRUE(m.Get("c")->IsNull());
  // The signs <, & and > become Unicode escapes, and line breaks follow only top-level keys and
  // values.
  EXPECT_EQ(m.MarshalJSON(), "{\"b\"\n:\"again\"\n,\"a\"\n:{\"k\":[1,\"\\u003c\\u0026\\u003e\"]}\n,\"c\"\n:null\n}");

  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"[1, 2]", "expect JSON object open with '{'"},
      {"", "expect JSON object open with '{'"},
      {R"({"a": 1])", "expect JSON object close with '}'"},
      {R"({"a": 1)", "expect JSON object close with '}'"},
      {R"({1: 2})", "key must be a string, got number\n"},
      {R"({true: 2})", "key must be a string, got bool\n"},
  };
  for (const auto& c : cases) {
    OrderedMap bad;
    EXPECT_EQ(bad.UnmarshalJSON(c.text).Message(), c.want) << c.text;
  }
  OrderedMap broken;
  EXPECT_TRUE(broken.UnmarshalJSON(R"({"a": tru})"));
  OrderedMap empty;
  ASSERT_FALSE(empty.UnmarshalJSON("{}"));
  EXPECT_FALSE(empty.IsNil());
  EXPECT_EQ(empty.Len(), 0u);
}

}  // namespace
}  // namespace krav::config
