// The texts that a pass shows: what is said of an entry on its line, the
// path as shown, and why a purge root cannot be worked on. Pure functions
// of values; they write nothing.
#pragma once

#include <string>

// The state of a purge root when no directory is configured: the mask is
// "/*.*" (see DirectoryState). Every other non-zero state is a code of the
// platform's OpenPurgeRoot.
constexpr int kNoDirectoryConfigured = 1;

// The text of a purge root's refusal or failure, after the directory's name:
// "ist die Wurzel des Dateisystems", ...
std::string DirectoryProblemText(int directory_state);
