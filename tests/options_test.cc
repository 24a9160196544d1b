/*
 * Runs ParseOptions over tables of command lines and compares what it leaves in ProgramOptions. An
 * accepted line fills the flags, values and positional words; a refused one returns false and
 * leaves the word at fault in `unknown` or a German message in `refusal`. Each row starts from a
 * fresh ProgramOptions, so nothing carries over from the row before, and is named in a failure by
 * its joined words. The last test ties the usage text to the parser, so that the two cannot drift
 * apart.
 */
#include "purge/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs ParseOptions on `args` as the words after the program's name.
bool Parse(const std::vector<std::string>& args, ProgramOptions& options) {
  // The first element stands for the program's name, which is not parsed as an argument: {"30",
  // "/d"} becomes a count of 3. No null pointer ends the array, so ParseOptions has to go by the
  // count.
  std::vector<const char*> argv = {"fegaus"};
  // The pointers refer to the strings in `args`, which must therefore stay unchanged until
  // ParseOptions has returned.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), options);
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  // The brackets keep empty words and blanks visible in a failure: {"", "/tmp/my dir"} becomes
  // "[][/tmp/my dir]".
  for (const std::string& word : words) text += "[" + word + "]";
  return text;
}

// ParseOptions checks the age word too but keeps it as it was typed, so " 5 " stays " 5 " in the
// words. 32507 and -32768 are the outermost ages taken; $7EFB is 32507 in hexadecimal, and its
// leading zeros do no harm.
TEST(ParseOptionsTest, TakesOptionsOutAndKeepsThePositionalWordsInOrder) {
  static const struct {
    std::vector<std::string> args;
    // The rows give the four flags in this order. --help and --version are only recorded here;
    // neither ends the parsing or shuts out the other.
    bool help, version, once, dry_run;
    std::vector<std::string> words;
  } kCases[] = {
      {{}, false, false, false, false, {}},
      {{"30", "/tmp/x"}, false, false, false, false, {"30", "/tmp/x"}},
      {{"--help"}, true, false, false, false, {}},
      {{"--version"}, false, true, false, false, {}},
      {{"--once"}, false, false, true, false, {}},
      {{"--dry-run"}, false, false, false, true, {}},
      {{"--dry-run", "--once", "14", "/d"}, false, false, true, true, {"14", "/d"}},
      {{"--once", "--dry-run"}, false, false, true, true, {}},
      {{"--once", "--once"}, false, false, true, false, {}},
      {{"--help", "--version"}, true, true, false, false, {}},
      // Options may stand anywhere among the positional words.
      {{"14", "--once", "/d"}, false, false, true, false, {"14", "/d"}},
      {{"14", "/d", "--dry-run"}, false, false, false, true, {"14", "/d"}},
      {{"--once", "7", "--dry-run", "/d"}, false, false, true, true, {"7", "/d"}},
      // "--" ends the options; what follows is positional, "--" included.
      {{"--", "7", "--once"}, false, false, false, false, {"7", "--once"}},
      {{"--once", "--", "7", "--dir"}, false, false, true, false, {"7", "--dir"}},
      {{"7", "--", "--dryrun"}, false, false, false, false, {"7", "--dryrun"}},
      {{"--", "7", "--"}, false, false, false, false, {"7", "--"}},
      {{"30", "--"}, false, false, false, false, {"30"}},
      // A number with a sign is no option: "-5" is an age; "-h" is --help.
      {{"-5", "/d"}, false, false, false, false, {"-5", "/d"}},
      {{"-0", "-1"}, false, false, false, false, {"-0", "-1"}},
      {{"-h"}, true, false, false, false, {}},
      {{"--", "-3", "-n"}, false, false, false, false, {"-3", "-n"}},
      // The age words the program takes, as they are.
      {{" 5 ", "/d"}, false, false, false, false, {" 5 ", "/d"}},
      {{"$1E", "/d"}, false, false, false, false, {"$1E", "/d"}},
      {{"+7"}, false, false, false, false, {"+7"}},
      {{"32507"}, false, false, false, false, {"32507"}},
      {{"-32768"}, false, false, false, false, {"-32768"}},
      {{"$0000000000007EFB"}, false, false, false, false, {"$0000000000007EFB"}},
      // Empty words and words with blanks are positional words too.
      {{"", "/tmp/my dir"}, false, false, false, false, {"", "/tmp/my dir"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Joined(c.args));
    ProgramOptions options;
    ASSERT_TRUE(Parse(c.args, options));
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.version, c.version);
    EXPECT_EQ(options.once, c.once);
    EXPECT_EQ(options.dry_run, c.dry_run);
    EXPECT_EQ(options.words, c.words);
    // An accepted line must leave no word behind as unknown, or a caller looking at this field
    // would report an error that did not happen.
    EXPECT_EQ(options.unknown, "");
  }
}

// Options are compared whole and with their case, so "--DRY-RUN" and "--dryrun" are both unknown,
// and "---" is not taken for the "--" that ends the options.
TEST(ParseOptionsTest, RefusesAnyOtherWordThatBeginsWithTwoDashes) {
  static const struct {
    std::vector<std::string> args;
    const char* unknown;
  } kCases[] = {
      {{"--dryrun", "30", "/d"}, "--dryrun"},
      {{"30", "/d", "--dryrun"}, "--dryrun"},
      {{"--DRY-RUN"}, "--DRY-RUN"},
      {{"--once=1"}, "--once=1"},
      {{"--help=x"}, "--help=x"},
      {{"---"}, "---"},
      {{"--verbose", "--once"}, "--verbose"},
      // A known option does not excuse an unknown one, --help included.
      {{"--help", "--bogus"}, "--bogus"},
      {{"--once", "--x", "--y"}, "--x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Joined(c.args));
    ProgramOptions options;
    EXPECT_FALSE(Parse(c.args, options));
    // The word is kept as typed, with any "=value", and it is the first one at fault: of "--x" and
    // "--y" it is "--x".
    EXPECT_EQ(options.unknown, c.unknown);
  }
}

TEST(ParseOptionsTest, QuietAndExcludePatterns) {
  static const struct {
    std::vector<std::string> args;
    bool quiet;
    // The patterns of both forms, "--exclude P" and "--exclude=P", in the order given. A pattern
    // is used up by its option: in "--exclude 30" the 30 is no age, and in "--exclude --once" the
    // flag is not set.
    std::vector<std::string> excluded;
    std::vector<std::string> words;
  } kCases[] = {
      {{"--quiet", "--once", "30", "/d"}, true, {}, {"30", "/d"}},
      {{"30", "--quiet"}, true, {}, {"30"}},
      // The pattern is the next word, whatever it looks like.
      {{"--exclude", "systemd-private-*", "30", "/tmp"},
       false,
       {"systemd-private-*"},
       {"30", "/tmp"}},
      {{"--exclude", "--once"}, false, {"--once"}, {}},
      {{"--exclude", "-x", "--exclude", "30"}, false, {"-x", "30"}, {}},
      {{"--exclude=.X*-lock", "--exclude=[!.]*", "7"}, false, {".X*-lock", "[!.]*"}, {"7"}},
      {{"7", "--exclude", "a b", "--quiet", "/d"}, true, {"a b"}, {"7", "/d"}},
      // After "--" it is a positional word like any other.
      {{"--", "7", "--exclude"}, false, {}, {"7", "--exclude"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Joined(c.args));
    ProgramOptions options;
    ASSERT_TRUE(Parse(c.args, options));
    EXPECT_EQ(options.quiet, c.quiet);
    EXPECT_EQ(options.excluded, c.excluded);
    EXPECT_EQ(options.words, c.words);
  }
  // Without its pattern it is refused, and so is a pattern that no name can
  // match: an empty one, or one with a "/" (a path, not a name).
  static const struct {
    std::vector<std::string> args;
    // In the form of two words this is the option alone, "--exclude"; in the form with "=" it is
    // the whole word, pattern included.
    std::string unknown;
    bool names_only;  // refused as no name
  } kRefused[] = {
      {{"--exclude"}, "--exclude", false},
      {{"30", "/d", "--exclude"}, "--exclude", false},
      {{"--quiet=1"}, "--quiet=1", false},
      {{"--exclude", ""}, "--exclude", true},
      {{"--exclude=", "30"}, "--exclude=", true},
      {{"--exclude", "d/keep.txt"}, "--exclude", true},
      {{"--exclude=/full/path/keep.txt"}, "--exclude=/full/path/keep.txt", true},
      {{"--exclude", "keep/"}, "--exclude", true},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(Joined(c.args));
    ProgramOptions options;
    EXPECT_FALSE(Parse(c.args, options));
    EXPECT_EQ(options.unknown, c.unknown);
    // The comparison works both ways: the hint that only names are compared must appear for an
    // empty pattern or one with a "/", and must be absent where the pattern is missing or the
    // option is unknown.
    EXPECT_EQ(options.refusal.find("nur Namen werden verglichen") != std::string::npos,
              c.names_only)
        << options.refusal;
  }
}

// The two switches are independent of each other. The longest row mixes them with options that
// take a value, whose values must not turn up among the positional words.
TEST(ParseOptionsTest, EnterHiddenAndDeleteReadOnly) {
  static const struct {
    std::vector<std::string> args;
    bool enter_hidden, delete_read_only;
    std::vector<std::string> words;
  } kCases[] = {
      {{"30", "/tmp"}, false, false, {"30", "/tmp"}},
      {{"--enter-hidden", "30"}, true, false, {"30"}},
      {{"--delete-read-only", "30"}, false, true, {"30"}},
      {{"--age-by", "acmAM", "--enter-hidden", "--delete-read-only", "--exclude", ".X11-unix", "10",
        "/tmp"},
       true,
       true,
       {"10", "/tmp"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Joined(c.args));
    ProgramOptions options;
    ASSERT_TRUE(Parse(c.args, options)) << options.refusal;
    EXPECT_EQ(options.enter_hidden, c.enter_hidden);
    EXPECT_EQ(options.delete_read_only, c.delete_read_only);
    EXPECT_EQ(options.words, c.words);
  }
  // An accepted name with something appended is refused as well: no option is recognised by its
  // beginning, and a switch takes no value.
  for (const char* word : {"--enter-hidden=1", "--delete-readonly", "--enter-hidden-dirs"}) {
    ProgramOptions options;
    EXPECT_FALSE(Parse({word}, options)) << word;
    EXPECT_EQ(options.unknown, word);
  }
}

// Without the option the number is 1, and of several the last one counts: "--jobs 8 --jobs=3"
// gives 3. The range is 0 to 1024; 0 and auto are stored as they are, not yet turned into a number
// of threads.
TEST(ParseOptionsTest, JobsTakesANumberOfThreads) {
  static const struct {
    std::vector<std::string> args;
    bool taken;
    // Compared only in rows that are taken; in the others this and the words are mere fillers.
    unsigned jobs;
    std::vector<std::string> words;
  } kCases[] = {
      {{"30", "/d"}, true, 1, {"30", "/d"}},
      {{"--jobs", "2", "30", "/d"}, true, 2, {"30", "/d"}},
      {{"--jobs=0", "30"}, true, 0, {"30"}},
      {{"30", "/d", "--jobs", "1024"}, true, 1024, {"30", "/d"}},
      {{"--jobs", "8", "--jobs=3"}, true, 3, {}},
      {{"--jobs", "auto", "30", "/d"}, true, kJobsAuto, {"30", "/d"}},
      {{"--jobs=auto"}, true, kJobsAuto, {}},
      {{"--jobs=auto", "--jobs", "4"}, true, 4, {}},
      {{"--jobs", "Auto"}, false, 1, {}},
      {{"--jobs", "auto2"}, false, 1, {}},
      {{"--jobs=AUTO"}, false, 1, {}},
      {{"--jobs", "1025"}, false, 1, {}},
      {{"--jobs", "-1"}, false, 1, {}},
      {{"--jobs", "two"}, false, 1, {}},
      {{"--jobs", ""}, false, 1, {}},
      {{"--jobs=2x"}, false, 1, {}},
      {{"--jobs="}, false, 1, {}},
      {{"--jobs"}, false, 1, {}},
      // The number is the next word; the age is not taken for it.
      {{"30", "--jobs"}, false, 1, {"30"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Joined(c.args));
    ProgramOptions options;
    EXPECT_EQ(Parse(c.args, options), c.taken);
    if (c.taken) {
      EXPECT_EQ(options.jobs, c.jobs);
      EXPECT_EQ(options.words, c.words);
    } else {
      // The message has to name the option, since the value alone, such as "two" or an empty word,
      // would not tell the user where to look.
      EXPECT_NE(options.refusal.find("--jobs"), std::string::npos) << options.refusal;
    }
  }
}

TEST(ParseOptionsTest, JobsRefusalNamesNumbersAndAuto) {
  ProgramOptions options;
  EXPECT_FALSE(Parse({"--jobs", "viele"}, options));
  // The whole sentence is compared, so a change of the upper limit has to be made in the message
  // and here as well.
  EXPECT_EQ(options.refusal, "--jobs braucht eine Zahl von 0 bis 1024 oder auto, nicht \"viele\"");
}

// Words that cannot be taken for what they stand for are refused, never
// guessed: each refusal names the word.
TEST(ParseOptionsTest, RefusesWordsThatCannotBeTaken) {
  static const struct {
    std::vector<std::string> args;
    // The word with its quotation marks, as the message shows it. The quotes make the search
    // exact: "/d2" has to be named as a word of its own, and even an empty word leaves something
    // to look for.
    const char* named;
  } kCases[] = {
      {{"365d", "/d"}, "\"365d\""},
      {{"/tmp/x"}, "\"/tmp/x\""},  // the first word is the age
      {{"7>", "/d"}, "\"7>\""},
      {{"32508", "/d"}, "\"32508\""},
      // Numbers that would wrap round into an accepted day count.
      {{"4294967295", "/d"}, "\"4294967295\""},
      {{"4294967326", "/d"}, "\"4294967326\""},
      {{"$FFFFFFFF", "/d"}, "\"$FFFFFFFF\""},
      {{"-65537", "/d"}, "\"-65537\""},
      {{"-40000", "/d"}, "\"-40000\""},
      {{"-32769", "/d"}, "\"-32769\""},
      {{"2147483648", "/d"}, "\"2147483648\""},
      {{"99999999999999999999999", "/d"}, "\"99999999999999999999999\""},
      {{"$7F00"}, "\"$7F00\""},
      {{"   ", "/d"}, "\"   \""},
      {{"1.5"}, "\"1.5\""},
      {{"-n"}, "\"-n\""},
      {{"-dry-run", "30", "/d"}, "\"-dry-run\""},
      {{"30", "-"}, "\"-\""},
      {{"-$5"}, "\"-$5\""},
      {{"30", "/d1", "/d2"}, "\"/d2\""},
      {{"--once", "30", "/d", ""}, "\"\""},
      {{"--", "--once"}, "\"--once\""},  // after "--" it is an age word
  };
  // The numbers past 32 bits need a range check before any narrowing: 4294967326 is 2^32 + 30 and
  // would pass as 30 days. In 16 bits -40000 would likewise become 25536, which lies below the
  // limit of 32507.
  for (const auto& c : kCases) {
    SCOPED_TRACE(Joined(c.args));
    ProgramOptions options;
    EXPECT_FALSE(Parse(c.args, options));
    EXPECT_NE(options.refusal.find(c.named), std::string::npos) << options.refusal;
  }
}

TEST(UsageTextTest, NamesEveryOptionAndBothArguments) {
  // These options have their explanation on the same line, so a blank follows the name; those in
  // the second list stand alone on their line.
  static const char* const kOptions[] = {"--once", "--dry-run", "--quiet", "--help", "--version"};
  static const char* const kOptionsAlone[] = {"--enter-hidden", "--delete-read-only"};
  std::string usage = UsageText();
  // rfind with position 0 looks only at the very beginning, so this holds only if the text starts
  // with the call line.
  EXPECT_EQ(usage.rfind("Aufruf: fegaus [OPTIONEN] [TAGE] [VERZEICHNIS]\n", 0), 0u);
  for (const char* option : kOptions) {
    SCOPED_TRACE(option);
    ProgramOptions options;
    EXPECT_TRUE(Parse({option}, options)) << "the usage text names only accepted options";
    // The line break and the indent of two blanks tie the match to the option's own entry; a
    // mention inside another explanation does not count.
    EXPECT_NE(usage.find(std::string("\n  ") + option + " "), std::string::npos);
  }
  for (const char* option : kOptionsAlone) {
    SCOPED_TRACE(option);
    ProgramOptions options;
    EXPECT_TRUE(Parse({option}, options));
    EXPECT_NE(usage.find(std::string("\n  ") + option + "\n"), std::string::npos);
  }
  EXPECT_NE(usage.find("\n  --  "), std::string::npos) << "the end of the options";
  // These two are looked up with the placeholder for their value and are not run through Parse,
  // which would refuse them without one.
  EXPECT_NE(usage.find("\n  --exclude MUSTER\n"), std::string::npos);
  EXPECT_NE(usage.find("\n  --jobs ANZAHL\n"), std::string::npos);
  EXPECT_NE(usage.find("TMP"), std::string::npos);
  EXPECT_NE(usage.find("TMPDIR"), std::string::npos);
  EXPECT_NE(usage.find("NO_COLOR"), std::string::npos);
  EXPECT_NE(usage.find("(auch -h)"), std::string::npos);
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
