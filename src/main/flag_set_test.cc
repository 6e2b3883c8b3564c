/*
 * Runs FlagSet over a table of argument lists and compares outcome, error text and stored values,
 * then checks the usage text as a whole. The error and usage strings are matched exactly, so any
 * change of wording in the parser has to be made here too.
 */
#include "main/flag_set.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

// The initial values of number and text differ from the defaults registered below (0 against 7,
// empty against "d"), so a default that was not stored would be noticed.
struct Options {
  bool flag = false;
  int number = 0;
  std::string text;
};

// `expected` counts only when the outcome is kParsed; the other rows leave it empty.
struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string error;
  Options expected;
};

TEST(FlagSet, ParsesTheUsualForms) {
  // Rows that expect 7 or "d" show an option left at its default, as where "rest" or "--" stops
  // parsing before the later options.
  const Case cases[] = {
      {{}, FlagSet::Outcome::kParsed, "", {false, 7, "d"}},
      {{"-flag", "-number", "5", "-text", "x"}, FlagSet::Outcome::kParsed, "", {true, 5, "x"}},
      {{"--flag=false", "--number=-5", "--text=a=b"}, FlagSet::Outcome::kParsed, "", {false, -5, "a=b"}},
      {{"-flag=T", "-number=0x10", "-text="}, FlagSet::Outcome::kParsed, "", {true, 16, ""}},
      {{"-number", "-1"}, FlagSet::Outcome::kParsed, "", {false, -1, "d"}},
      {{"-flag", "rest", "-number", "9"}, FlagSet::Outcome::kParsed, "", {true, 7, "d"}},
      {{"--", "-flag"}, FlagSet::Outcome::kParsed, "", {false, 7, "d"}},
      {{"-h"}, FlagSet::Outcome::kHelp, "", {}},
      {{"--help"}, FlagSet::Outcome::kHelp, "", {}},
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope", {}},
      {{"-number", "x"}, FlagSet::Outcome::kError, "invalid value \"x\" for flag -number: parse error", {}},
      {{"-number=99999999999"}, FlagSet::Outcome::kError,
       "invalid value \"99999999999\" for flag -number: value out of range", {}},
      {{"-flag=yes"}, FlagSet::Outcome::kError, "invalid boolean value \"yes\" for -flag: parse error", {}},
      {{"-text"}, FlagSet::Outcome::kError, "flag needs an argument: -text", {}},
      {{"---text"}, FlagSet::Outcome::kError, "bad flag syntax: ---text", {}},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x", {}},
  };
  // Each row gets its own options and FlagSet, so no value or error text carries over.
  for (const Case& c : cases) {
    Options options;
    FlagSet flags;
    flags.Bool("flag", &options.flag, false, "a flag");
    flags.Int("number", &options.number, 7, "a number");
    flags.String("text", &options.text, "d", "a text");
    const std::string joined = testing::PrintToString(c.args);
    ASSERT_EQ(flags.Parse(c.args), c.outcome) << joined;
    // Checked for every outcome: success and help must leave the error empty.
    EXPECT_EQ(flags.error(), c.error) << joined;
    if (c.outcome == FlagSet::Outcome::kParsed) {
      EXPECT_EQ(options.flag, c.expected.flag) << joined;
      EXPECT_EQ(options.number, c.expected.number) << joined;
      EXPECT_EQ(options.text, c.expected.text) << joined;
    }
  }
}

TEST(FlagSet, UsageListsOptionsByNameWithNonEmptyDefaults) {
  Options options;
  FlagSet flags;
  flags.String("zeta", &options.text, "{dlm}", "last");
  flags.Bool("alpha", &options.flag, false, "first");
  flags.Int("mid", &options.number, 9000, "api server port");
  int zero = 0;
  flags.Int("port", &zero, 0, "source port");
  // Registered out of order to show the sorting. The false and zero defaults are not printed, and
  // only the string default is quoted.
  EXPECT_EQ(flags.Usage("ravlen"),
            "Usage of ravlen:\n"
            "  -alpha\n    \tfirst\n"
            "  -mid int\n    \tapi server port (default 9000)\n"
            "  -port int\n    \tsource port\n"
            "  -zeta string\n    \tlast (default \"{dlm}\")\n");
}

}  // namespace
}  // namespace ravlen
