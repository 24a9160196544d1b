// The program's start: the command tail, the run settings and the header.
#pragma once

#include <cstdint>
#include <string>

struct RunSettings {
  std::string DaysText;       // the age limit as given, or "30"
  int16_t DaysLimit = 30;     // the same as a number
  std::string DirectoryMask;  // the purge root's search pattern, ending in "*.*"
  bool AbortFlag = false;
  bool dry_run = false;  // passes show what they would delete and delete nothing
  bool quiet = false;    // passes show their entry lines only, no report
};

// The hour readings of the schedule; they start different, so that the
// schedule's first cycle runs a pass at once.
struct HourReadings {
  uint16_t HourBeforeWait = 1;
  uint16_t HourAfterWait = 2;
};

// Cuts the command tail before its first "|", "<" or ">", dropping the blanks
// directly before that character, and drops a single blank at its very end.
// Returns true when such a character was found.
bool TrimArgumentText(std::string& text);

// The word with index `index` (1 or 2) of the trimmed command tail, or the
// empty text when there are fewer words.
std::string GetArgument(const std::string& argument_text, int index);

// Reads a number: blanks around it, then "$" (hexadecimal), "-" or "+", then
// digits, summed modulo 2^32. Returns false when the text is not accepted.
bool ParseNumber(const std::string& text, int32_t& value);

// Turns the two arguments into the age text and the directory mask: "30" for
// an age text that is missing, not a number or 32508 or more; the directory
// from TMP when none is given, from TMPDIR when TMP is empty too; the pattern
// "*.*" appended.
void ResolveSettings(std::string& DaysText, std::string& DirectoryMask);

// The low 16 bits of the age text's value, read as a signed number.
int16_t DaysLimitOf(const std::string& DaysText);

// True when no directory is configured: the mask is "/*.*", or its directory
// is the file system's root under another spelling.
bool DirectoryMissing(const std::string& DirectoryMask);

// Prints the header (ten lines) showing both settings.
void ShowHeader(const std::string& DirectoryMask, const std::string& DaysText);

// The abort ending: the abort text on row 10 and, when no directory is
// configured, the configuration message on row 13 with its rule.
void ShowAbort(bool directory_missing);

// The configuration message alone, as one line where the cursor stands (for
// a quiet run, which shows nothing else).
void ShowConfigurationMessage();
