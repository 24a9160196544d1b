// fegaus-mpi: one pass of `fegaus --once` on the ranks of an MPI run.
#pragma once

// Runs this rank's part with the shell's words; returns the exit code.
int RunRanks(int argc, char** argv);
