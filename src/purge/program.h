// The whole run, from the command line to the exit code.
#pragma once

struct Lending;

// Runs the program with the shell's words; returns the exit code.
int RunProgram(int argc, const char* const* argv);

// RunProgram up to its end: a signal noted during the run (or an output
// that failed) is left for the caller to end the process by
// (EndByNotedSignal), once it has done what is left.
// With `lending`, other processes may take over subdirectories of its
// passes (see LendDirectory).
int RunProgramBeforeEnd(int argc, const char* const* argv, Lending* lending = nullptr);
