/*
 * Drives FlagSet through option tables shaped like the tool's own. ParseTool registers the options
 * on a fresh set and collects sink output and usage-hook calls into one string, in the order they
 * happen. Each case then compares the outcome, that string and the resulting values, with the
 * case's reason printed on any mismatch.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex::flags {
namespace {

// Options of the kinds and names that tolvex-iso-sign registers, so that
// the messages below read as users see them.
struct Options {
  // Every field starts at its zero value, so kNone is the state of options that were never
  // touched.
  bool h = false;
  std::string f, s, conf;
  int64_t tsa = 0;
};

// The help texts are empty because only parsing is checked here.
void RegisterOptions(FlagSet& flags, Options* o) {
  flags.Bool(&o->h, "h", "");
  flags.String(&o->f, "f", "");
  flags.String(&o->s, "s", "");
  flags.String(&o->conf, "conf", "");
  flags.Int64(&o->tsa, "tsa", "");
}

struct Parsed {
  ParseOutcome outcome;
  // A failure shows here as "message\n<usage>", which proves the message was written before the
  // hook ran.
  std::string err;  // messages, with "<usage>" where the usage hook ran
  Options options;
};

// A new FlagSet per call, so no value or hook carries over between cases.
Parsed ParseTool(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags;
  RegisterOptions(flags, &p.options);
  flags.SetErrorSink([&p](std::string_view s) { p.err += s; });
  flags.SetUsage([&p] { p.err += "<usage>"; });
  p.outcome = flags.Parse(args);
  return p;
}

struct Case {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string err;
  Options want;  // the values after parsing
  const char* why;
};

// Fields are positional with zero-value defaults. For example, With("a", "b", "c", 1) sets f, s,
// conf and tsa and leaves h false.
Options With(std::string f, std::string s = "", std::string conf = "",
             int64_t tsa = 0, bool h = false) {
  Options o;
  o.f = std::move(f);
  o.s = std::move(s);
  o.conf = std::move(conf);
  o.tsa = tsa;
  o.h = h;
  return o;
}

const Options kNone;
Options H(bool h) { return With("", "", "", 0, h); }
Options Tsa(int64_t tsa) { return With("", "", "", tsa); }

constexpr ParseOutcome kOk = ParseOutcome::kOk;
constexpr ParseOutcome kHelp = ParseOutcome::kHelp;
constexpr ParseOutcome kError = ParseOutcome::kError;

TEST(FlagSetTest, ParsesTheToolsOptions) {
  // In "-h false -f a", -h takes no argument. "false" is therefore a non-option that ends parsing,
  // and f stays empty. In "-f -s", "-s" becomes f's value even though it looks like an option.
  // "-help=x" still gives help, and in "-f a -help -x" help returns before -x is read, with f
  // already set to "a".
  const Case cases[] = {
      {{}, kOk, "", kNone, "no arguments"},
      {{"-f", "a.iso"}, kOk, "", With("a.iso"), "separate value"},
      {{"--f", "a.iso"}, kOk, "", With("a.iso"), "two dashes"},
      {{"-f=a.iso"}, kOk, "", With("a.iso"), "attached value"},
      {{"--conf=c=d"}, kOk, "", With("", "", "c=d"), "split at first ="},
      {{"-f="}, kOk, "", kNone, "attached empty value"},
      {{"-f", "-s"}, kOk, "", With("-s"), "next argument taken as is"},
      {{"-f", ""}, kOk, "", kNone, "empty next argument"},
      {{"-f", "a", "-f", "b"}, kOk, "", With("b"), "last value wins"},
      {{"-f", "a", "-s", "b", "-conf", "c", "-tsa", "1"},
       kOk,
       "",
       With("a", "b", "c", 1),
       "all options"},
      {{"-tsa", "-1"}, kOk, "", Tsa(-1), "negative value"},
      {{"-tsa", "0x1"}, kOk, "", Tsa(1), "hex"},
      {{"--tsa=010"}, kOk, "", Tsa(8), "octal"},
      {{"-h"}, kOk, "", H(true), "bare truth value"},
      {{"-h", "false", "-f", "a"},
       kOk,
       "",
       H(true),
       "-h takes no argument; false ends parsing"},
      {{"-h", "-f", "a"},
       kOk,
       "",
       With("a", "", "", 0, true),
       "-h then more options"},
      {{"-h=false"}, kOk, "", H(false), "attached false"},
      {{"-h=0", "--h=T"}, kOk, "", H(true), "last truth value wins"},
      {{"a.iso", "-f", "b.iso"}, kOk, "", kNone, "non-option ends parsing"},
      {{"-", "-f", "b.iso"}, kOk, "", kNone, "lone dash ends parsing"},
      {{"--", "-f", "b.iso"}, kOk, "", kNone, "-- ends parsing"},
      {{"-f", "a", "--", "-x"}, kOk, "", With("a"), "-- after options"},
      {{"-help"}, kHelp, "<usage>", kNone, "undefined help"},
      {{"--help"}, kHelp, "<usage>", kNone, "undefined help, two dashes"},
      {{"-help=x"}, kHelp, "<usage>", kNone, "help with a value"},
      {{"-f", "a", "-help", "-x"},
       kHelp,
       "<usage>",
       With("a"),
       "help stops parsing"},
  };
  // Every field is compared, so a case also proves that options it does not mention stay at their
  // zero values.
  for (const auto& c : cases) {
    Parsed p = ParseTool(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.why;
    EXPECT_EQ(p.err, c.err) << c.why;
    EXPECT_EQ(p.options.f, c.want.f) << c.why;
    EXPECT_EQ(p.options.s, c.want.s) << c.why;
    EXPECT_EQ(p.options.conf, c.want.conf) << c.why;
    EXPECT_EQ(p.options.tsa, c.want.tsa) << c.why;
    EXPECT_EQ(p.options.h, c.want.h) << c.why;
  }
}

TEST(FlagSetTest, FailuresWriteOneLineThenUsage) {
  // Every failure stops at the first bad argument. "--conf" reports "-conf" because messages
  // always use one dash. The quoted value shows a tab, a double quote and byte 0xff written as
  // escapes.
  const Case cases[] = {
      {{"-x"},
       kError,
       "flag provided but not defined: -x\n<usage>",
       kNone,
       "undefined option"},
      {{"--x=1"},
       kError,
       "flag provided but not defined: -x\n<usage>",
       kNone,
       "undefined option with a value"},
      {{"-F", "a"},
       kError,
       "flag provided but not defined: -F\n<usage>",
       kNone,
       "names are case-sensitive"},
      {{"-x", "-f", "a"},
       kError,
       "flag provided but not defined: -x\n<usage>",
       kNone,
       "nothing after a failure is read"},
      {{"-f", "a", "-x", "-s", "b"},
       kError,
       "flag provided but not defined: -x\n<usage>",
       With("a"),
       "values before a failure stay"},
      {{"---f"},
       kError,
       "bad flag syntax: ---f\n<usage>",
       kNone,
       "three dashes"},
      {{"-=f"},
       kError,
       "bad flag syntax: -=f\n<usage>",
       kNone,
       "name starts with ="},
      {{"--=x"},
       kError,
       "bad flag syntax: --=x\n<usage>",
       kNone,
       "two dashes then ="},
      {{"-f"},
       kError,
       "flag needs an argument: -f\n<usage>",
       kNone,
       "text option last"},
      {{"--conf"},
       kError,
       "flag needs an argument: -conf\n<usage>",
       kNone,
       "two dashes in, one dash out"},
      {{"-tsa"},
       kError,
       "flag needs an argument: -tsa\n<usage>",
       kNone,
       "integer option last"},
      {{"-tsa", "abc"},
       kError,
       "invalid value \"abc\" for flag -tsa: parse error\n<usage>",
       kNone,
       "not a number"},
      {{"-tsa="},
       kError,
       "invalid value \"\" for flag -tsa: parse error\n<usage>",
       kNone,
       "empty number"},
      {{"-tsa", "9223372036854775808"},
       kError,
       "invalid value \"9223372036854775808\" for flag -tsa: value out of "
       "range\n<usage>",
       kNone,
       "too big"},
      {{"-tsa", "1\t\"\xff"},
       kError,
       "invalid value \"1\\t\\\"\\xff\" for flag -tsa: parse error\n<usage>",
       kNone,
       "value quoted with escapes"},
      {{"-h=yes"},
       kError,
       "invalid boolean value \"yes\" for -h: parse error\n<usage>",
       kNone,
       "bad truth value"},
      {{"--h="},
       kError,
       "invalid boolean value \"\" for -h: parse error\n<usage>",
       kNone,
       "empty truth value"},
  };
  // Only f and s are compared among the values, which is enough to show what was read before the
  // failure.
  for (const auto& c : cases) {
    Parsed p = ParseTool(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.why;
    EXPECT_EQ(p.err, c.err) << c.why;
    EXPECT_EQ(p.options.f, c.want.f) << c.why;
    EXPECT_EQ(p.options.s, c.want.s) << c.why;
  }
}

}  // namespace
}  // namespace tolvex::flags
