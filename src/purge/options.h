// Options of the command line: words that begin with "-" and are no number.
// No age text that the program accepts is such a word, so options never
// change what the two positional words mean.
#pragma once

#include <string>
#include <vector>

#include "purge/purge.h"

struct ProgramOptions {
  bool help = false;
  bool version = false;
  bool once = false;                // one pass, then end
  bool dry_run = false;             // show what a pass would delete, delete nothing
  bool quiet = false;               // only the entry lines and error messages
  unsigned jobs = 1;                // threads of a pass, 0: one per online processor, or kJobsAuto
  unsigned age_by = kAgeByDefault;  // which times make an entry old (--age-by)
  bool enter_hidden = false;        // --enter-hidden
  bool delete_read_only = false;    // --delete-read-only
  std::string unknown;              // the first word that is no known option
  std::string refusal;              // why the words cannot be taken (one line)
  std::vector<std::string> words;   // the positional words, in order
  // Name patterns of entries that a pass leaves alone (--exclude).
  std::vector<std::string> excluded;
};

// Takes the options out of the shell's words (argv[1] on). A word "--" alone
// ends the options: every word after it is positional. "-h" is --help.
// "--exclude" takes the next word as its pattern ("--exclude=PATTERN" too),
// "--jobs" the next as the number of threads of a pass or "auto" (kJobsAuto;
// "--jobs=N" too),
// "--age-by" the next as the letters of the times that make an entry old
// ("--age-by=LETTERS" too; see ParseAgeBy). A
// word beginning with "-" is positional when it is a number ("-5").
// Returns false, with `refusal` saying why, when a word is no known option
// or "--exclude" has no pattern, an empty one or one with a "/" (only names
// are matched), or "--jobs" no number from 0 to 1024 nor "auto" or "--age-by" no letters
// it knows (`unknown` names it), when an
// age word is given that is not an age the program takes (see AcceptedDaysText:
// not a number, or outside -32768 to 32507 as written; the empty word keeps
// the default), or when there are more than two positional words.
bool ParseOptions(int argc, const char* const* argv, ProgramOptions& options);

// The usage text of --help, the short form shown after refused words, and
// the line of --version.
std::string UsageText();
std::string ShortUsageText();
std::string VersionText();

// fegaus-mpi takes the options of one pass (--dry-run, --quiet, --exclude,
// --jobs, --age-by, --help, --version) and both words, TAGE and
// VERZEICHNIS; false, with `refusal` set, for any other option or a word
// missing. Call it after ParseOptions.
bool CheckRanksOptions(ProgramOptions& options);

// The texts of fegaus-mpi, as above.
std::string RanksUsageText();
std::string RanksShortUsageText();
std::string RanksVersionText();
