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
  std::string unknown;             // the first word that is no known option
  std::vector<std::string> words;  // the positional words, in order
};

// Takes the options out of the shell's words (argv[1] on). A word "--" alone
// ends the options: every word after it is positional. Returns false when a
// word is no known option (`unknown` names it).
bool ParseOptions(int argc, const char* const* argv, ProgramOptions& options);

// The usage text of --help, and the line of --version.
std::string UsageText();
std::string VersionText();
