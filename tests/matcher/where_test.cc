/*
 * Checks the matcher's filter expressions in two stages: ParseWhere turns text such as .n > 9 into
 * a path, an operator and a literal, and Matches applies the parsed expression to a JSON payload.
 * One table holds expressions that parse, a second holds malformed ones with their exact message,
 * and a third runs parser and matcher together on one shared document and a few small payloads.
 * Inside the tables a result is asked for its value or its error only after Ok() has been checked.
 * The regex engine is passed in as a function, so a plain substring search can stand in for it.
 */
#include "kvd/matcher/where.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kvd::matcher {
namespace {

// key and index fill the field that a step does not use with an empty value, so a whole path can
// be compared with == in one go: .items[0].sku is key, index 0, key.
PathStep key(std::string k) { return {.isIndex = false, .key = std::move(k), .index = 0}; }
PathStep index(std::uint32_t i) { return {.isIndex = true, .key = {}, .index = i}; }

TEST(WhereTest, ParsesExpressions) {
  const struct {
    std::string text;
    std::vector<PathStep> path;
    WhereOp op;
    LiteralKind kind;
    std::string literal;
  } cases[] = {
      {".order_id == \"ORD-7F3A2\"", {key("order_id")}, WhereOp::Equal, LiteralKind::String, "ORD-7F3A2"},
      {".items[0].sku!=\"a\\u00e9\\n\"",
       {key("items"), index(0), key("sku")},
       WhereOp::NotEqual,
       LiteralKind::String,
       "a\xC3\xA9\n"},
      {"  .customer.name  exists  ", {key("customer"), key("name")}, WhereOp::Exists, LiteralKind::None, ""},
      {".\"key with space\" < -1.5e3", {key("key with space")}, WhereOp::Less, LiteralKind::Number, "-1.5e3"},
      {".a.\"b\\\"c\"<=0", {key("a"), key("b\"c")}, WhereOp::LessEqual, LiteralKind::Number, "0"},
      {". > 9007199254740993", {}, WhereOp::Greater, LiteralKind::Number, "9007199254740993"},
      {".[12][0] >= null", {index(12), index(0)}, WhereOp::GreaterEqual, LiteralKind::Null, ""},
      {".a == true", {key("a")}, WhereOp::Equal, LiteralKind::True, ""},
      {".a==false", {key("a")}, WhereOp::Equal, LiteralKind::False, ""},
      {".note ~ \"caf\\u00e9|^x\"", {key("note")}, WhereOp::Regex, LiteralKind::String, "caf\xC3\xA9|^x"},
  };
  for (const auto& c : cases) {
    const Result<WhereExpr> got = ParseWhere(c.text);
    ASSERT_TRUE(got.Ok()) << c.text << ": " << got.Err().Message();
    EXPECT_EQ(got.Value().path, c.path) << c.text;
    EXPECT_EQ(got.Value().op, c.op) << c.text;
    EXPECT_EQ(got.Value().kind, c.kind) << c.text;
    EXPECT_EQ(got.Value().literal, c.literal) << c.text;
  }
}

TEST(WhereTest, RefusesMalformedExpressionsAtTheirColumn) {
  // Has 65 index steps, one over the limit. The leading dot takes column 1 and each step three
  // more, so the 65th begins at column 2 + 64 * 3 = 194, which the message names.
  const std::string deep = "." + [] {
    std::string s;
    for (int i = 0; i < 65; ++i) s += "[0]";
    return s;
  }() + " exists";
  // Columns start at 1 and may point one past the end: .a == has five characters and fails at
  // column 6. In .a == 01 the 0 is already a complete number, so the complaint is about the 1 at
  // column 8. The index 4294967296 is one more than 32 bits hold.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {".a ==", "malformed expression at column 6: expected a JSON value"},
      {"", "malformed expression at column 1: expected a path starting with '.'"},
      {"a == 1", "malformed expression at column 1: expected a path starting with '.'"},
      {".a", "malformed expression at column 3: expected an operator (==, !=, <, <=, >, >=, ~ or exists)"},
      {".a = 1", "malformed expression at column 4: expected an operator (==, !=, <, <=, >, >=, ~ or exists)"},
      {".a. == 1", "malformed expression at column 4: expected a key"},
      {".a[01] == 1", "malformed expression at column 4: expected an array index"},
      {".a[4294967296] == 1", "malformed expression at column 4: expected an array index"},
      {".a[1 == 1", "malformed expression at column 5: expected ']'"},
      {".\"a == 1", "malformed expression at column 2: expected a key as a JSON string"},
      {".a == 01", "malformed expression at column 8: expected the end of the expression"},
      {".a == 1 2", "malformed expression at column 9: expected the end of the expression"},
      {".a == \"x\\q\"", "malformed expression at column 7: expected a JSON value"},
      {".a == 'x'", "malformed expression at column 7: expected a JSON value"},
      {".a == [1]", "malformed expression at column 7: expected a JSON value"},
      {".a existsx", "malformed expression at column 4: expected an operator (==, !=, <, <=, >, >=, ~ or exists)"},
      {".a ~ 1", "malformed expression at column 6: expected a regular expression as a JSON string"},
      // Columns count characters, not bytes.
      {".\"\xC3\xA9t\xC3\xA9\" == x", "malformed expression at column 11: expected a JSON value"},
      {deep, "malformed expression at column 194: the path has more than 64 steps"},
      {"." + std::string(4096, 'a'), "malformed expression: longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    const Result<WhereExpr> got = ParseWhere(c.text);
    ASSERT_FALSE(got.Ok()) << c.text;
    EXPECT_EQ(got.Err().Category(), ErrorCategory::Usage) << c.text;
    EXPECT_EQ(got.Err().Message(), c.message) << c.text;
  }
  // The longest expression allowed: 1 + 4088 + 7 bytes make exactly 4096, while the last row of
  // the table has 4097.
  EXPECT_TRUE(ParseWhere("." + std::string(4088, 'a') + " exists").Ok());
}

TEST(WhereTest, Matches) {
  // The byte FF sits in an ordinary literal between the raw ones, because a raw string would keep
  // the backslash and the letters as they are. The adjacent pieces join into one JSON object.
  const std::string doc =
      R"({"s":"abc","e":"caf\u00e9","n":10,"f":2.5,"z":0,"big":9007199254740993,)"
      R"("w":"x\\\"y\\","t":true,"no":false,"nil":null,"o":{"k y":{"b\"c":1}},"a":[1,"two",[3],{"x":4}],)"
      R"("d":1,"d":2,"bad":")"
      "\xFF"
      R"("})";
  // The operators are not complements of each other: against the string "10" the number n is
  // unequal but not less, and a missing path fails even !=. 9007199254740993 is 2^53 + 1, which a
  // double rounds to ...992, so the != and > rows for big fail if numbers are compared as doubles.
  const struct {
    std::string expr;
    std::string payload;
    bool match;
  } cases[] = {
      {".s == \"abc\"", doc, true},
      {".s != \"abc\"", doc, false},
      {".s < \"abd\"", doc, true},
      {".s > \"ab\"", doc, true},
      {".s >= \"abc\"", doc, true},
      {".e == \"caf\xC3\xA9\"", doc, true},  // decoded before comparing
      {".e > \"caf\\u007f\"", doc, true},    // bytes compare unsigned
      {".n == 10.0", doc, true},             // numbers compare as numbers
      {".n == 1e1", doc, true},
      {".n > 9", doc, true},  // not as text, where "10" < "9"
      {".n <= -3", doc, false},
      {".f > 2.25", doc, true},
      {".f < 2.5", doc, false},
      {".z == -0", doc, true},
      {".big == 9007199254740993", doc, true},
      {".big != 9007199254740992", doc, true},
      {".big > 9007199254740992", doc, true},
      {".n == \"10\"", doc, false},  // different types never equal
      {".n != \"10\"", doc, true},
      {".n < \"10\"", doc, false},         // nor ordered
      {R"(.w == "x\\\"y\\")", doc, true},  // escapes, an odd and an even run
      {".t == true", doc, true},
      {".t == false", doc, false},
      {".no == false", doc, true},
      {".t < true", doc, false},
      {".nil == null", doc, true},
      {".nil exists", doc, true},
      {".missing exists", doc, false},
      {".missing != 1", doc, false},              // no path, no match
      {".o.\"k y\".\"b\\\"c\" == 1", doc, true},  // escaped keys
      {".o.\"k\\u0020y\" exists", doc, true},
      {".o == null", doc, false},
      {".o != null", doc, true},
      {".a[1] == \"two\"", doc, true},
      {".a[2][0] == 3", doc, true},
      {".a[3].x >= 4", doc, true},
      {".a[4] exists", doc, false},
      {".a.x exists", doc, false},  // an array has no keys
      {".s[0] exists", doc, false},
      {".d == 2", doc, true},                   // the last of a repeated key
      {".bad == \"\xEF\xBF\xBD\"", doc, true},  // invalid UTF-8 reads as U+FFFD
      {". exists", doc, true},
      {". exists", "[]", true},
      {".[0] exists", " \xEF\xBB\xBF [0]", true},
      {". exists", "\"abc\"", false},  // a scalar is no document
      {". exists", "42", false},
      {". exists", "not json", false},
      {". exists", "", false},
      {".s exists", R"({"s":1,)", false},  // broken after the path
      {".s exists", "{\"s\":1}\n{\"s\":2}", false},
      {".s ~ \"b\"", doc, true},
      {".e ~ \"caf\xC3\xA9\"", doc, true},  // the pattern sees the decoded value
      {".s ~ \"x\"", doc, false},
      {".n ~ \"1\"", doc, false},  // only strings
  };
  // Enough of a pattern matcher for the table: a substring test.
  const RegexTest contains = [](std::string_view pattern, std::string_view value) {
    // The pattern comes first and the value second: b is found in abc, but abc is not found in b.
    return value.find(pattern) != std::string_view::npos;
  };
  for (const auto& c : cases) {
    const Result<WhereExpr> expr = ParseWhere(c.expr);
    ASSERT_TRUE(expr.Ok()) << c.expr << ": " << expr.Err().Message();
    EXPECT_EQ(Matches(expr.Value(), c.payload, contains), c.match) << c.expr << " on " << c.payload;
  }
  // Without a test function ~ matches nothing, although the same expression on the same document
  // matches in the table.
  EXPECT_FALSE(Matches(ParseWhere(".s ~ \"b\"").Value(), doc, nullptr));
}

}  // namespace
}  // namespace kvd::matcher
