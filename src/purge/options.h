// Options of the command line: words that begin with "--". No age text that
// the program accepts begins with "--", so options never change what the
// two positional words mean.
#pragma once

#include <string>
#include <vector>

struct ProgramOptions {
  bool help = false;
  bool version = false;
  bool once = false;               // one pass, then end
  bool dry_run = false;            // show what a pass would delete, delete nothing
  bool quiet = false;              // only the entry lines and error messages
  std::string unknown;             // the first word that is no known option
  std::vector<std::string> words;  // the positional words, in order
  // Name patterns of entries that a pass leaves alone (--exclude).
  std::vector<std::string> excluded;
};

// Takes the options out of the shell's words (argv[1] on). A word "--" alone
// ends the options: every word after it is positional. "--exclude" takes the
// next word as its pattern ("--exclude=PATTERN" too). Returns false when a
// word is no known option, or "--exclude" has no pattern (`unknown` names it).
bool ParseOptions(int argc, const char* const* argv, ProgramOptions& options);

// The usage text of --help, and the line of --version.
std::string UsageText();
std::string VersionText();
