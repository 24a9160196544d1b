#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/terminal_modes.h"

namespace {

// Written by the signal handlers, so only flags and plain termios copies.
volatile sig_atomic_t input_mode_applied = 0;
volatile sig_atomic_t input_mode_wanted = 0;  // from StartKeyboardInput to EndKeyboardInput
// NOFLSH set here on the output's terminal: 1; -1 while the process is
// stopped, so that SIGCONT sets it again.
volatile sig_atomic_t output_kept = 0;
// Set once the countdown is over: keys typed later are for nobody.
volatile sig_atomic_t input_dropped_at_end = 0;
bool input_settings_saved = false;
struct termios saved_input_settings;
struct termios keyboard_input_settings;

void ApplyKeyboardInput() {
  // Marked first, so that a signal arriving in between still restores.
  input_mode_applied = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &keyboard_input_settings) != 0) input_mode_applied = 0;
}

// Only the foreground process may change the terminal; a background one
// would be stopped by SIGTTOU.
bool InForeground(int fd = STDIN_FILENO) { return tcgetpgrp(fd) == getpgrp(); }

void ReleaseQueuedOutput() {
  if (!output_kept) return;
  output_kept = 0;
  struct termios settings;
  if (tcgetattr(STDOUT_FILENO, &settings) != 0) return;
  settings.c_lflag &= ~NOFLSH;
  tcsetattr(STDOUT_FILENO, TCSANOW, &settings);
}

// Keys typed during the passes and waits are not commands for the shell:
// thrown away at the end, while the key that ended the countdown (the run
// ends right after it) stays. tcflush is safe in a signal handler.
void DropTypedInput() {
  if (input_dropped_at_end && input_mode_applied) tcflush(STDIN_FILENO, TCIFLUSH);
}

void RestoreInput() {
  if (!input_mode_applied) return;
  // TCSANOW keeps what was typed: the key that ended the countdown must
  // reach the shell.
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_input_settings);
  input_mode_applied = 0;
}

}  // namespace

// The terminal throws away the output queued for it when its interrupt or
// quit character is typed, unless NOFLSH is set: lines of entries deleted
// would be lost on Ctrl+C. tcgetattr and tcsetattr are safe in a signal
// handler.
bool KeepQueuedOutput() {
  struct termios settings;
  if (!isatty(STDOUT_FILENO) || !InForeground(STDOUT_FILENO) ||
      tcgetattr(STDOUT_FILENO, &settings) != 0 || (settings.c_lflag & NOFLSH)) {
    return false;
  }
  settings.c_lflag |= NOFLSH;
  output_kept = 1;
  if (tcsetattr(STDOUT_FILENO, TCSANOW, &settings) != 0) output_kept = 0;
  return output_kept != 0;
}

bool PrepareKeyboardInput() {
  if (input_settings_saved) return false;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_input_settings) != 0) return false;
  input_settings_saved = true;
  keyboard_input_settings = saved_input_settings;
  keyboard_input_settings.c_lflag &= ~(ICANON | ECHO);
  keyboard_input_settings.c_lflag |= ISIG;
  keyboard_input_settings.c_cc[VMIN] = 1;
  keyboard_input_settings.c_cc[VTIME] = 0;
  return true;
}

void StartKeyboardInput() {
  input_mode_wanted = 1;
  if (InForeground()) ApplyKeyboardInput();
}

void EndKeyboardInput() { input_mode_wanted = 0; }

void HandTerminalBack() {
  DropTypedInput();
  RestoreInput();
  ReleaseQueuedOutput();
}

void HandTerminalBackForStop() {
  bool output_was_kept = output_kept;
  RestoreInput();
  ReleaseQueuedOutput();
  if (output_was_kept) output_kept = -1;  // taken up again on SIGCONT
}

void TakeTerminalUpAfterStop() {
  if (output_kept < 0) {
    output_kept = 0;
    KeepQueuedOutput();
  }
  if (input_mode_wanted && InForeground()) ApplyKeyboardInput();
}

bool KeysCanArrive() {
  if (isatty(STDIN_FILENO)) return true;
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode);
}

void DropInputAtEnd() { input_dropped_at_end = 1; }
