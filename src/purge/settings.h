// The program's start: the shell's words, the run settings and the header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "purge/lines.h"
#include "purge/pass_settings.h"

struct RunSettings {
  std::string DaysText;       // the age limit as given, or "30"
  int16_t DaysLimit = 30;     // the same as a number
  std::string DirectoryMask;  // the purge root's search pattern, ending in "*.*"
  bool AbortFlag = false;
  // How every pass works; its cut-off is set by each pass from DaysLimit.
  // With `pass.quiet`, passes show their entry lines only, no report.
  PassSettings pass;
};

// The hour readings of the schedule; they start different, so that the
// schedule's first cycle runs a pass at once.
struct HourReadings {
  uint16_t HourBeforeWait = 1;
  uint16_t HourAfterWait = 2;
};

// The positional word with index `index` (1 or 2), exactly as the shell
// handed it over, or the empty text when there are fewer words.
std::string GetArgument(const std::vector<std::string>& words, int index);

// Reads a number: blanks around it, then "$" (hexadecimal), "-" or "+", then
// digits, summed modulo 2^32. Returns false when the text is not accepted.
bool ParseNumber(const std::string& text, int32_t& value);

// True when `DaysText` is an age limit the program takes: a text that
// ParseNumber accepts whose value as written (without wrapping round) lies
// from -32768 to 32507.
bool AcceptedDaysText(const std::string& DaysText);

// Turns the two arguments into the age text and the directory mask: "30" for
// an age text that is missing or not accepted (see AcceptedDaysText); the directory
// from TMP when none is given, from TMPDIR when TMP is empty too; the pattern
// "*.*" appended.
void ResolveSettings(std::string& DaysText, std::string& DirectoryMask);

// The low 16 bits of the age text's value, read as a signed number.
int16_t DaysLimitOf(const std::string& DaysText);

// What the gate finds for the purge root: 0 when a pass can list it,
// kNoDirectoryConfigured for the mask "/*.*", else the code of the
// platform's OpenPurgeRoot (a refusal or the reason it cannot be opened);
// DirectoryProblemText (lines.h) says which.
int DirectoryState(const std::string& DirectoryMask);

// True when the state means that no directory is configured: the mask is
// "/*.*", or its directory is refused as a purge root (the file system's
// root under any spelling, a kernel file system, runtime state below /run,
// /dev, /sys or /proc, a link of another user).
bool DirectoryMissing(int directory_state);

// Prints the header (ten lines) showing both settings. Without `key_hint`
// (no key can end a countdown), the row of "<Abbrechen> mit beliebiger
// Taste" stays empty.
void ShowHeader(const std::string& DirectoryMask, const std::string& DaysText,
                bool key_hint = true);

// The abort ending: the abort text on row 10 and, when no directory is
// configured, the configuration message on row 13 with its rule.
void ShowAbort(bool directory_missing);

// The configuration message alone, as one line where the cursor stands (for
// a quiet run, which shows nothing else).
void ShowConfigurationMessage();
