// Signals and the ends they ask for. A signal that ends the process either
// ends it at once, the terminal handed back (see terminal_modes.h) and its
// colours reset, or, while a pass runs, is only noted, so that the pass ends
// in order first. A stop (Ctrl+Z) either stops the process at once, the
// terminal handed back and taken up again on SIGCONT, or, while a pass on
// one thread runs, waits for the pass to reach StopIfNoted.
#pragma once

// Notes whether SIGPIPE was ignored at start, then installs the handlers for
// SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE and every other signal whose
// default is to end the process (see HoldSignalEnds); a signal ignored at
// start (nohup) stays ignored. SIGABRT, SIGTRAP and SIGSYS that the process
// raises itself end it at once, the terminal restored. SIGXFSZ is ignored,
// so that a file at its size limit fails the write as a full disk does.
void CatchSignals();

// Installs the handlers for SIGTSTP (unless ignored at start) and SIGCONT,
// so that a stop hands the terminal back as it was and a continue takes up
// the program's settings again. Once is enough; later calls do nothing.
void HandleStops();

// True when SIGPIPE was ignored at start (CatchSignals): a closed pipe then
// only fails the write with EPIPE.
bool PipeSignalIgnored();

// With `hold` (while a pass runs), a signal that ends the process is only
// noted: the pass finishes the entry at hand and unwinds, and the program
// then ends through EndByNotedSignal. Without it, such a signal ends the
// process at once (after putting the terminal back). While held, the first
// line end written is flushed at once, so that an output that cannot be
// written is known after one entry. Releasing the hold flushes the output
// first; a signal noted meanwhile stays noted.
void HoldSignalEnds(bool hold);

// With `hold` (while a pass on one thread runs), a stop (SIGTSTP, Ctrl+Z) is
// only noted, and the process stops in StopIfNoted, once every line so far
// is written. Without it, a stop hands the terminal back and stops the
// process at once. Releasing the hold takes a stop noted meanwhile.
void HoldStops(bool hold);

// Stops the process when a stop was noted while stops were held: flushes
// the output, hands the terminal back as it was (input mode, NOFLSH), and
// stops. Returns once the process is continued, the program's terminal
// settings taken up again.
void StopIfNoted();

// True when a stop was noted while stops were held, and StopIfNoted has not
// taken it yet. Safe to ask on any thread, and cheap.
bool StopNoted();

// The signal that asked the process to end while ends were held, or 0.
// Lock-free: any thread may ask.
int NotedEndSignal();

// True once the run is to end before its time: a signal was noted while
// ends were held, or standard output failed (a write refused with any
// error, or standard output closed or read-only at start).
bool RunMustEnd();

// Ends the process by `signal_number` as if it had not been caught: its
// default action, unblocked. Exits with 128 + `signal_number` where that
// action does not end the process. Put the terminal back first.
[[noreturn]] void EndAsIfUncaught(int signal_number);
