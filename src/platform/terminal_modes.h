// The terminal's modes while the program runs, and the keyboard. When
// standard output is a terminal, NOFLSH is set there for the run, so that
// Ctrl+C does not throw away lines already written. Before a countdown the
// terminal of standard input is switched to non-canonical input without echo
// (signal keys stay on), so that a single key can end it. Every end, and
// every stop, hands the terminal back as it was at start.
//
// The functions marked as such are safe in a signal handler.
#pragma once

// Sets NOFLSH on the terminal of standard output, when the process is in its
// foreground and NOFLSH is not set already. Returns true when it was set
// here (see ReleaseQueuedOutput).
bool KeepQueuedOutput();

// Saves the terminal settings of standard input, when it is a terminal and
// they were not saved before, and works out the keyboard's settings from
// them. Returns true when saved now: StartKeyboardInput may follow.
bool PrepareKeyboardInput();

// Switches standard input to the keyboard's settings for the run, now when
// the process is in the terminal's foreground, else once it is continued
// there (TakeTerminalUpAfterStop).
void StartKeyboardInput();

// Ends the keyboard's settings for the run: a continue no longer takes them
// up again. HandTerminalBack puts the saved ones back.
void EndKeyboardInput();

// Hands the terminal back as it was at start: throws away the keys typed
// since DropInputAtEnd (when the keyboard's settings were in force), puts
// back the settings of standard input, keeping pending input otherwise,
// and clears NOFLSH where KeepQueuedOutput set it. Safe in a signal handler.
void HandTerminalBack();

// Hands the terminal back for a stop (Ctrl+Z): the settings of standard
// input and NOFLSH as at start; typed keys are kept. TakeTerminalUpAfterStop
// takes up the program's settings again. Safe in a signal handler.
void HandTerminalBackForStop();
void TakeTerminalUpAfterStop();

// True when a key can ever be waiting on standard input: it is a terminal,
// a pipe, a socket or a file. Closed, /dev/null or another device: false.
bool KeysCanArrive();

// From now on, what is typed on the terminal of standard input is not for
// the shell: every end of the program throws it away before it hands the
// terminal back. Until called, every end keeps pending input.
void DropInputAtEnd();

// True while a keystroke (a byte) is waiting on standard input. Nothing is
// read: a second call gives the same answer. End of file never counts.
// Flushes the output first. The program links the real one (wait_posix.cc),
// the test binary a scripted double.
bool KeyWaiting();
