#include "internal/json/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/json/write.hpp"

namespace quinda::json {
namespace {

TEST(Value, IntegersAndLookups) {
  EXPECT_EQ(Value::Int(-42).NumberText(), "-42");
  EXPECT_EQ(Value::Uint(UINT64_MAX).AsUint64(), UINT64_MAX);
  EXPECT_EQ(Value::Number("1.0").AsInt64(), std::nullopt);
  EXPECT_EQ(Value::Number("9223372036854775808").AsInt64(), std::nullopt);
  EXPECT_EQ(Value::Number("-7").AsUint64(), std::nullopt);
  Value o = Value::MakeObject({{"a", Value::Int(1)}, {"a", Value::Int(2)}});
  EXPECT_EQ(o.Find("a")->NumberText(), "2");  // the last member wins
  o.Set("b", Value::Bool(true));
  o.Set("a", Value::Null());
  EXPECT_EQ(Write(o), R"({"a":1,"a":null,"b":true})");
  EXPECT_EQ(Value::Int(1).Find("x"), nullptr);
}

// Texts of up to 14 bytes live in the value, longer ones in a block of their
// own; every form must read, copy, move, compare and go the same way.
TEST(Value, TextsOfEveryLengthAndContainersKeepTheirContent) {
  for (std::size_t n : {0u, 1u, 13u, 14u, 15u, 16u, 64u, 5000u}) {
    const std::string text(n, 'x');
    for (Value v : {Value::String(text), Value::String(std::string(text)),
                    Value::String(std::string_view(text)), Value::Number(text)}) {
      const Value copy = v;
      EXPECT_EQ(v.IsString() ? v.Str() : v.NumberText(), text) << n;
      EXPECT_EQ(copy, v) << n;
      Value moved = std::move(v);
      EXPECT_TRUE(v.IsNull());  // NOLINT(bugprone-use-after-move): a moved value is null
      EXPECT_EQ(moved, copy) << n;
    }
  }
  // A long string handed over keeps its bytes where they were.
  std::string long_text(100, 'y');
  const char* bytes = long_text.data();
  Value owned = Value::String(std::move(long_text));
  EXPECT_EQ(owned.Str().data(), bytes);
  EXPECT_EQ(owned, Value::String(std::string(100, 'y')));
  EXPECT_NE(owned, Value::Number(std::string(100, 'y')));
  EXPECT_EQ(Value::Bool(true), Value::Bool(true));
  EXPECT_NE(Value::Bool(true), Value::Bool(false));

  // Empty containers read as empty and grow when written to.
  Value a = Value::MakeArray();
  const Value& ca = a;
  EXPECT_TRUE(ca.Items().empty());
  EXPECT_EQ(a, Value::MakeArray({}));
  a.Push(Value::Int(1));
  EXPECT_EQ(Write(a), "[1]");
  Value o = Value::MakeObject();
  EXPECT_EQ(static_cast<const Value&>(o).Members().size(), 0u);
  EXPECT_NE(o, a);

  // Assigning a value its own child, copied or moved.
  Value tree = Value::MakeArray({Value::MakeArray({Value::String(std::string(40, 'z'))})});
  tree = tree.Items()[0];
  EXPECT_EQ(Write(tree), "[\"" + std::string(40, 'z') + "\"]");
  tree = std::move(tree.Items()[0]);
  EXPECT_EQ(tree.Str(), std::string(40, 'z'));
  Value& self = tree;
  tree = std::move(self);
  EXPECT_EQ(tree.Str(), std::string(40, 'z'));
  Value deep = Value::MakeArray({Value::MakeObject({{"k", Value::MakeArray({Value::Int(7)})}})});
  Value twin = deep;
  twin.Items()[0].Members()[0].second.Push(Value::Int(8));
  EXPECT_EQ(Write(deep), R"([{"k":[7]}])");
  EXPECT_EQ(Write(twin), R"([{"k":[7,8]}])");
}

// A member's key reads, compares, copies, moves and changes as the string it
// stands for, short (kept in itself) or long.
TEST(Key, ReadsAndComparesAsItsText) {
  for (std::size_t n : {0u, 1u, 14u, 15u, 40u, 5000u}) {
    const std::string text(n, 'k');
    for (Key key : {Key(text), Key(std::string(text)), Key(std::string_view(text))}) {
      EXPECT_EQ(key, text) << n;
      EXPECT_EQ(key.size(), n);
      EXPECT_EQ(std::string_view(key), text);
      EXPECT_EQ(std::string(key), text);
      const Key copy = key;
      EXPECT_EQ(copy, key);
      Key moved = std::move(key);
      EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): a moved key is empty
      EXPECT_EQ(moved, copy);
      moved = "other";
      EXPECT_EQ(moved, "other");
      EXPECT_EQ(copy, text);
    }
  }
  const Key a = "a key longer than fourteen bytes";
  const Key b = "b";
  EXPECT_LT(a, b);
  EXPECT_GT(b, std::string_view("a"));
  EXPECT_NE(a, b);
  EXPECT_EQ(Key(), "");
  EXPECT_EQ("x." + b, "x.b");
  EXPECT_EQ(b + ".y", "b.y");
  EXPECT_TRUE(a.starts_with("a key") && a.ends_with("bytes"));
  Value o = Value::MakeObject(std::vector<std::pair<std::string, Value>>{{"k", Value::Int(1)}});
  EXPECT_EQ(Write(o), R"({"k":1})");
}

// A value filled in its place is the value the factories make, in every
// form: short and long texts, both bools, containers closed empty or with
// their list.
TEST(ValueBuilder, FillsAValueAsTheFactoriesMakeIt) {
  const std::string long_text(40, 'q');
  Value text, long_string, number, yes, no, empty_items, empty_members, items, members;
  ValueBuilder::Text(text, "short");
  ValueBuilder::Text(long_string, long_text);
  ValueBuilder::Number(number, "-12.5e3");
  ValueBuilder::Bool(yes, true);
  ValueBuilder::Bool(no, false);
  ValueBuilder::Array(empty_items);
  ValueBuilder::Close(empty_items, static_cast<Value::Array*>(nullptr));
  ValueBuilder::Object(empty_members);
  ValueBuilder::Close(empty_members, static_cast<Value::Object*>(nullptr));
  ValueBuilder::Array(items);
  ValueBuilder::Close(items, new Value::Array{Value::Int(1), Value::String(long_text)});
  ValueBuilder::Object(members);
  ValueBuilder::Close(members, new Value::Object{{"k", Value::Bool(true)}});
  EXPECT_EQ(text, Value::String("short"));
  EXPECT_EQ(long_string, Value::String(long_text));
  EXPECT_EQ(number, Value::Number("-12.5e3"));
  EXPECT_EQ(yes, Value::Bool(true));
  EXPECT_EQ(no, Value::Bool(false));
  EXPECT_EQ(empty_items, Value::MakeArray());
  EXPECT_EQ(empty_members, Value::MakeObject());
  EXPECT_EQ(items, Value::MakeArray({Value::Int(1), Value::String(long_text)}));
  EXPECT_EQ(members, Value::MakeObject({{"k", Value::Bool(true)}}));
  EXPECT_EQ(Write(Value::MakeArray({items, members, empty_items})),
            R"([[1,")" + long_text + R"("],{"k":true},[]])");
}

}  // namespace
}  // namespace quinda::json
