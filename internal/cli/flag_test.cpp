/*
 * Runs ParseFlags on the child of a small two-level command tree and checks the three places its
 * results land: the variables bound to the flags, the list of positionals and the returned error.
 * The parser tests are tables in which each case builds its own Tree, because parsed values and
 * changed marks stay in the tree and would leak into the next case. The remaining tests use a
 * FlagSet without the parser, to check owned storage, reset and the abort on duplicate names.
 */
#include "internal/cli/flag.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/command.hpp"
#include "internal/cli/execute.hpp"

namespace quinda::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// A parent with a persistent option and a child with one option of each type.
struct Tree {
  // The flags keep the addresses of the members below, so a Tree has to stay where it was
  // constructed; a copied or moved one would still have flags writing into the old object.
  Command root{"prog"};
  Command* child;
  std::string output;
  // These initial values do not last: each definer writes its default into the bound variable, so
  // after construction count is 1, wait is 30s and tags holds "x".
  bool verbose = false, all = false, force = false;
  int count = 0;
  int64_t big = 0;
  unsigned small = 0;
  uint64_t huge = 0;
  Duration wait{};
  std::vector<std::string> tags, headers;
  std::string name;

  Tree() {
    // Sits on the parent on purpose: the cases that pass -o or --output to the child succeed only
    // if the parser also looks through inherited persistent flags.
    root.PersistentFlags().String("output", 'o', "auto", "result format", &output);
    child = &root.Add("run");
    FlagSet& f = child->Flags();
    f.Bool("verbose", 'v', false, "talk", &verbose);
    f.Bool("all", 'a', false, "everything", &all);
    // The 0 means no short name. As a pure switch this flag accepts "--force" but refuses
    // "--force=yes", whereas the plain bool verbose accepts "--verbose=false".
    f.Bool("force", 0, false, "no questions", &force).SetSwitchOnly();
    f.Int("count", 'c', 1, "how many", &count);
    f.Int64("big", 0, 0, "a big one", &big);
    f.Uint("small", 0, 0, "unsigned", &small);
    f.Uint64("huge", 0, 0, "huge", &huge);
    f.DurationFlag("wait", 'w', 30s, "how long", &wait);
    // The non-empty default shows that the first occurrence replaces it: "--tag a,b -t c" must
    // give a, b, c and not x, a, b, c.
    f.StringSlice("tag", 't', {"x"}, "tags", &tags);
    f.StringArray("header", 'H', {}, "headers", &headers);
    f.String("name", 'n', "", "a name", &name);
  }

  // Parsing starts at the child, so args must not contain the word "run".
  Status Parse(const std::vector<std::string>& args, std::vector<std::string>* pos) {
    return ParseFlags(*child, args, pos);
  }
};

// In a group of short flags, bools take nothing and the first flag that needs a value takes the
// rest of the word or, failing that, the next word: "-vc4" and "-vac 4" both set count to 4. A
// value word is taken even if it starts with a dash, as in "--count -3" and "--name --weird". Only
// the first "=" separates name and value, so "--output=a=b" yields "a=b".
TEST(ParseFlags, SetsEachTypeInEachSpelling) {
  struct Case {
    std::vector<std::string> args;
    // A function rather than an expected value, since each case looks at a target of a different
    // type.
    std::function<void(const Tree&)> check;
  } cases[] = {
      {{"--count", "5"}, [](const Tree& t) { EXPECT_EQ(t.count, 5); }},
      {{"--count=7"}, [](const Tree& t) { EXPECT_EQ(t.count, 7); }},
      {{"-c", "8"}, [](const Tree& t) { EXPECT_EQ(t.count, 8); }},
      {{"-c9"}, [](const Tree& t) { EXPECT_EQ(t.count, 9); }},
      {{"-c=10"}, [](const Tree& t) { EXPECT_EQ(t.count, 10); }},
      {{"--count", "-3"}, [](const Tree& t) { EXPECT_EQ(t.count, -3); }},
      {{"--count", "0x1f"}, [](const Tree& t) { EXPECT_EQ(t.count, 31); }},
      {{"--count", "1_000"}, [](const Tree& t) { EXPECT_EQ(t.count, 1000); }},
      {{"--big", "-9223372036854775808"},
       [](const Tree& t) { EXPECT_EQ(t.big, std::numeric_limits<int64_t>::min()); }},
      {{"--small", "4294967295"}, [](const Tree& t) { EXPECT_EQ(t.small, 4294967295u); }},
      {{"--huge", "18446744073709551615"},
       [](const Tree& t) { EXPECT_EQ(t.huge, std::numeric_limits<uint64_t>::max()); }},
      {{"--verbose"}, [](const Tree& t) { EXPECT_TRUE(t.verbose); }},
      {{"--verbose=false"}, [](const Tree& t) { EXPECT_FALSE(t.verbose); }},
      {{"--verbose=T"}, [](const Tree& t) { EXPECT_TRUE(t.verbose); }},
      {{"-va"}, [](const Tree& t) { EXPECT_TRUE(t.verbose && t.all); }},
      {{"-vac", "4"}, [](const Tree& t) { EXPECT_TRUE(t.verbose && t.all && t.count == 4); }},
      {{"-vc4"}, [](const Tree& t) { EXPECT_TRUE(t.verbose && t.count == 4); }},
      {{"-v=false"}, [](const Tree& t) { EXPECT_FALSE(t.verbose); }},
      {{"--force"}, [](const Tree& t) { EXPECT_TRUE(t.force); }},
      {{"--wait", "1h30m"}, [](const Tree& t) { EXPECT_EQ(t.wait, 90min); }},
      {{"-w2m"}, [](const Tree& t) { EXPECT_EQ(t.wait, 2min); }},
      {{}, [](const Tree& t) { EXPECT_EQ(t.wait, 30s); }},
      {{"--tag", "a,b", "-t", "c"},
       [](const Tree& t) { EXPECT_THAT(t.tags, ElementsAre("a", "b", "c")); }},
      {{"--tag", "\"a,b\",c"}, [](const Tree& t) { EXPECT_THAT(t.tags, ElementsAre("a,b", "c")); }},
      {{}, [](const Tree& t) { EXPECT_THAT(t.tags, ElementsAre("x")); }},
      {{"--header", "a: b,c", "-H", "d"},
       [](const Tree& t) { EXPECT_THAT(t.headers, ElementsAre("a: b,c", "d")); }},
      {{"--name", "--weird"}, [](const Tree& t) { EXPECT_EQ(t.name, "--weird"); }},
      {{"--name="}, [](const Tree& t) { EXPECT_EQ(t.name, ""); }},
      {{"-o", "json"}, [](const Tree& t) { EXPECT_EQ(t.output, "json"); }},
      {{"--output=a=b"}, [](const Tree& t) { EXPECT_EQ(t.output, "a=b"); }},
  };
  for (const Case& c : cases) {
    Tree t;
    std::vector<std::string> pos;
    Status s = t.Parse(c.args, &pos);
    // A failed ASSERT leaves the whole test, so the later cases do not run either; the message
    // therefore names the arguments.
    ASSERT_TRUE(s.has_value()) << ::testing::PrintToString(c.args) << ": " << s.error().Message();
    // No case here has positionals, so a leftover word means that a flag failed to consume its
    // value, such as the "5" of "--count 5".
    EXPECT_TRUE(pos.empty()) << ::testing::PrintToString(c.args);
    c.check(t);
  }
}

// Flags and positionals may be mixed until "--", after which each word is positional, even one
// that looks like a flag or is a second "--". A lone "-" is a positional too.
TEST(ParseFlags, KeepsPositionalsInterspersedAndStopsAtDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positionals;
    // The number of positionals seen before "--", or -1 without one. "a -- --count -v" gives 1,
    // and "--count 2 --" gives 0 because a flag and its value do not count.
    int at_dash;
  } cases[] = {
      {{"a", "--count", "2", "b", "-v", "c"}, {"a", "b", "c"}, -1},
      {{"-", "a"}, {"-", "a"}, -1},
      {{"a", "--", "--count", "-v"}, {"a", "--count", "-v"}, 1},
      {{"--", "--"}, {"--"}, 0},
      {{"--count", "2", "--"}, {}, 0},
  };
  for (const Case& c : cases) {
    Tree t;
    std::vector<std::string> pos;
    ASSERT_TRUE(t.Parse(c.args, &pos).has_value()) << ::testing::PrintToString(c.args);
    EXPECT_THAT(pos, ElementsAreArray(c.positionals)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(t.child->ArgsLenAtDash(), c.at_dash);
  }
  // The table compares only positionals and the dash index; this also proves that "-v" after "--"
  // leaves the bound variable untouched.
  Tree t;
  std::vector<std::string> pos;
  ASSERT_TRUE(t.Parse({"--", "-v"}, &pos).has_value());
  EXPECT_FALSE(t.verbose);
}

// Number texts fail in two ways: "abc" is bad syntax, while 99999999999 is well formed but too
// large for an int. Underscores must stand singly between digits, so "1__0" fails where "1_000"
// parses. In a group the error names the letter at fault: "-vx" reports x, not v.
TEST(ParseFlags, ReportsEachErrorKind) {
  struct Case {
    std::vector<std::string> args;
    FlagErrorKind kind;
    std::string name;  // long name, also for the short spelling
    std::string type_name;
    // The full expected text; when empty, the message is not compared and only kind, name and type
    // are checked.
    std::string message;
  } cases[] = {
      {{"--count"}, FlagErrorKind::kNeedsValue, "count", "int", "flag needs an argument: --count"},
      {{"-c"}, FlagErrorKind::kNeedsValue, "count", "int", "flag needs an argument: -c"},
      {{"-vc"}, FlagErrorKind::kNeedsValue, "count", "int", "flag needs an argument: -c"},
      {{"run", "--output"},
       FlagErrorKind::kNeedsValue,
       "output",
       "string",
       "flag needs an argument: --output"},
      {{"--count", "abc"},
       FlagErrorKind::kInvalidValue,
       "count",
       "int",
       "invalid argument \"abc\" for \"--count\" flag: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"-cabc"},
       FlagErrorKind::kInvalidValue,
       "count",
       "int",
       "invalid argument \"abc\" for \"--count\" flag: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"--count", "99999999999"},
       FlagErrorKind::kInvalidValue,
       "count",
       "int",
       "invalid argument \"99999999999\" for \"--count\" flag: strconv.ParseInt: parsing "
       "\"99999999999\": value out of range"},
      {{"--small", "-1"},
       FlagErrorKind::kInvalidValue,
       "small",
       "uint",
       "invalid argument \"-1\" for \"--small\" flag: strconv.ParseUint: parsing \"-1\": invalid "
       "syntax"},
      {{"--huge", "18446744073709551616"}, FlagErrorKind::kInvalidValue, "huge", "uint64", ""},
      {{"--big", "1__0"}, FlagErrorKind::kInvalidValue, "big", "int64", ""},
      {{"--verbose=maybe"},
       FlagErrorKind::kInvalidValue,
       "verbose",
       "bool",
       "invalid argument \"maybe\" for \"--verbose\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"-w", "10"},
       FlagErrorKind::kInvalidValue,
       "wait",
       "duration",
       "invalid argument \"10\" for \"--wait\" flag: time: missing unit in duration \"10\""},
      {{"--tag", "a\"b"}, FlagErrorKind::kInvalidValue, "tag", "stringSlice", ""},
      {{"--bogus"}, FlagErrorKind::kUnknownFlag, "bogus", "", "unknown flag: --bogus"},
      {{"--bogus=1"}, FlagErrorKind::kUnknownFlag, "bogus", "", "unknown flag: --bogus"},
      {{"-x"}, FlagErrorKind::kUnknownShorthand, "x", "", "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, FlagErrorKind::kUnknownShorthand, "x", "", "unknown shorthand flag: 'x' in -vx"},
      {{"--force=yes"},
       FlagErrorKind::kValueNotAllowed,
       "force",
       "bool",
       "flag --force does not take a value: --force=yes"},
      {{"---count"}, FlagErrorKind::kBadSyntax, "", "", "bad flag syntax: ---count"},
      {{"--=x"}, FlagErrorKind::kBadSyntax, "", "", "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    Tree t;
    std::vector<std::string> pos;
    std::vector<std::string> args = c.args;
    Command* cmd = t.child;
    // Drops the command word, as ParseFlags gets the child directly: "run --output" is parsed as
    // just "--output". The copy in args is needed because the case itself is const.
    if (!args.empty() && args[0] == "run") {
      args.erase(args.begin());
    }
    Status s = ParseFlags(*cmd, args, &pos);
    ASSERT_FALSE(s.has_value()) << ::testing::PrintToString(c.args);
    // The parser returns a general Error, so the typed one has to be extracted; the null check
    // must abort the test before fe is dereferenced.
    const FlagError* fe = s.error().As<FlagError>();
    ASSERT_NE(fe, nullptr) << s.error().Message();
    EXPECT_EQ(fe->Kind(), c.kind) << ::testing::PrintToString(c.args);
    EXPECT_EQ(fe->Name(), c.name) << ::testing::PrintToString(c.args);
    EXPECT_EQ(fe->TypeName(), c.type_name) << ::testing::PrintToString(c.args);
    if (!c.message.empty()) {
      EXPECT_EQ(s.error().Message(), c.message);
    }
  }
}

// The default of count is 1, so parsing "--count 1" leaves the value as it was and only the
// changed mark can tell that the user gave it. The lookup of "output" on the child must also find
// the parent's flag, or the call would go through a null pointer.
TEST(ParseFlags, MarksChangedEvenForTheDefaultValue) {
  Tree t;
  std::vector<std::string> pos;
  ASSERT_TRUE(t.Parse({"--count", "1"}, &pos).has_value());
  EXPECT_TRUE(t.child->LookupFlag("count")->Changed());
  EXPECT_FALSE(t.child->LookupFlag("verbose")->Changed());
  EXPECT_FALSE(t.child->LookupFlag("output")->Changed());
}

TEST(Flag, OwnsItsValueWhenNothingIsBound) {
  FlagSet set;
  // No target is passed, so the value can be read only through the Flag. The reference stays valid
  // when more flags are added, because the set holds each one by unique_ptr and growing the vector
  // moves only the pointers.
  Flag& f = set.Int("n", 0, 3, "");
  EXPECT_EQ(f.GetInt(), 3);
  EXPECT_EQ(f.DefaultText(), "3");
  ASSERT_TRUE(f.Set("12").has_value());
  EXPECT_EQ(f.GetInt(), 12);
  EXPECT_EQ(f.GetString(), "");  // another type reads as its zero value
  // Reset has to undo both effects of Set: the value goes from 12 back to 3 and the changed mark
  // is cleared.
  f.Reset();
  EXPECT_EQ(f.GetInt(), 3);
  EXPECT_FALSE(f.Changed());
  // The element with a comma is quoted in the default text; without the quotes, [a,b,c] would look
  // like three elements instead of two.
  Flag& s = set.StringSlice("s", 0, {"a", "b,c"}, "");
  EXPECT_EQ(s.DefaultText(), "[a,\"b,c\"]");
  EXPECT_THAT(s.GetStrings(), ElementsAre("a", "b,c"));
}

// EXPECT_DEATH runs each block in a child process and matches its error output, so the abort does
// not end the test run. This first block repeats only the long name, the second flag having no
// short one.
TEST(FlagSetDeathTest, RefusesDuplicateNames) {
  EXPECT_DEATH(
      {
        FlagSet set;
        set.Bool("x", 'x', false, "");
        set.Bool("x", 0, false, "");
      },
      "defined twice");
  // Here the long names differ and only the short name repeats, so it must be the short name check
  // that aborts.
  EXPECT_DEATH(
      {
        FlagSet set;
        set.Bool("x", 'x', false, "");
        set.Bool("y", 'x', false, "");
      },
      "defined twice");
}

}  // namespace
}  // namespace quinda::cli
