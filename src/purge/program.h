// The whole run, from the command line to the exit code.
#pragma once

// Runs the program with the shell's words; returns the exit code.
int RunProgram(int argc, const char* const* argv);
