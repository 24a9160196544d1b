// The process's environment and command line.
#pragma once

#include <string>

// The value of the environment variable `name`, or the empty text when it is
// absent.
std::string GetEnvironment(const std::string& name);

// Rebuilds the command tail from the words the shell handed over: one blank,
// then the words joined by single blanks; a word that is empty or holds a
// blank or a double quote is wrapped in double quotes. Words without blanks
// come back from the split unchanged when each of them but the last holds an
// even number of double quotes; without double quotes every word does.
std::string CommandTail(int argc, const char* const* argv);
