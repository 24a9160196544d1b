/*
 * Hands the command line unchanged to RunRanks, whose result becomes the exit code.
 */
#include "purge/ranks_program.h"

int main(int argc, char** argv) { return RunRanks(argc, argv); }
