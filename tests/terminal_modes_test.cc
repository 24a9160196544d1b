#include "platform/terminal_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

// Puts `fd` in place of standard input for the life of the object.
class StandardInputAs {
 public:
  explicit StandardInputAs(int fd) : saved_(dup(STDIN_FILENO)) {
    if (fd < 0) {
      close(STDIN_FILENO);
    } else {
      dup2(fd, STDIN_FILENO);
      close(fd);
    }
  }
  ~StandardInputAs() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(KeysCanArriveTest, OnlyWhereSomethingCanBeTyped) {
  char path[] = "/tmp/fegaus-keys-XXXXXX";
  int file = mkstemp(path);
  unlink(path);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  static const struct {
    const char* name;
    int fd;
    bool keys;
  } kCases[] = {
      {"file", file, true},
      {"pipe", ends[0], true},
      {"/dev/null", open("/dev/null", O_RDONLY), false},
      {"closed", -1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StandardInputAs input(c.fd);
    EXPECT_EQ(KeysCanArrive(), c.keys);
  }
  close(ends[1]);
}

// Runs `body` in a child that is the session leader of a new pseudo
// terminal, which is its standard input and output; returns its exit code.
int RunOnOwnTerminal(int (*body)(int main_fd)) {
  int main_fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (main_fd < 0 || grantpt(main_fd) != 0 || unlockpt(main_fd) != 0) return 100;
  std::string name = ptsname(main_fd);
  pid_t child = fork();
  if (child == 0) {
    setsid();
    int fd = open(name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(101);
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    _exit(body(main_fd));
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(main_fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

tcflag_t LocalModes() {
  struct termios settings;
  return tcgetattr(STDIN_FILENO, &settings) == 0 ? settings.c_lflag : 0;
}

// NOFLSH is set for the run and cleared at the end; the keyboard's mode
// (no line editing, no echo, signal keys on) is set for the countdown and
// the settings of start come back at the end.
TEST(TerminalModesTest, TheRunsSettingsAreSetAndHandedBack) {
  int code = RunOnOwnTerminal([](int) {
    tcflag_t start = LocalModes();
    if (!(start & ICANON) || !(start & ECHO) || (start & NOFLSH)) return 1;
    if (!KeepQueuedOutput() || !(LocalModes() & NOFLSH)) return 2;
    if (!PrepareKeyboardInput()) return 3;
    if (PrepareKeyboardInput()) return 4;  // saved once only
    StartKeyboardInput();
    tcflag_t keyboard = LocalModes();
    if ((keyboard & (ICANON | ECHO)) || !(keyboard & ISIG)) return 5;
    EndKeyboardInput();
    HandTerminalBack();
    return LocalModes() == start ? 0 : 6;
  });
  EXPECT_EQ(code, 0);
}

// A stop hands the terminal back as it was at start; a continue takes up
// the program's settings again.
TEST(TerminalModesTest, AStopHandsTheTerminalBackForAWhile) {
  int code = RunOnOwnTerminal([](int) {
    tcflag_t start = LocalModes();
    KeepQueuedOutput();
    PrepareKeyboardInput();
    StartKeyboardInput();
    tcflag_t run = LocalModes();
    HandTerminalBackForStop();
    if (LocalModes() != start) return 1;
    TakeTerminalUpAfterStop();
    if (LocalModes() != run) return 2;
    HandTerminalBack();
    return LocalModes() == start ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

// Keys typed after DropInputAtEnd are thrown away at the end; before it,
// they stay for the shell.
TEST(TerminalModesTest, TypedKeysAreDroppedAtTheEndOnlyWhenAsked) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    static bool dropping;
    dropping = drop;
    int code = RunOnOwnTerminal([](int main_fd) {
      PrepareKeyboardInput();
      StartKeyboardInput();
      if (dropping) DropInputAtEnd();
      if (write(main_fd, "k", 1) != 1) return 1;
      int waiting = 0;
      for (int i = 0; i < 1000 && waiting == 0; ++i) {
        ioctl(STDIN_FILENO, FIONREAD, &waiting);
        if (waiting == 0) usleep(1000);
      }
      if (waiting == 0) return 2;
      HandTerminalBack();
      // Canonical input counts only whole lines as waiting.
      struct termios settings;
      tcgetattr(STDIN_FILENO, &settings);
      settings.c_lflag &= ~ICANON;
      tcsetattr(STDIN_FILENO, TCSANOW, &settings);
      ioctl(STDIN_FILENO, FIONREAD, &waiting);
      return waiting == 0 ? 10 : 11;
    });
    EXPECT_EQ(code, drop ? 10 : 11);
  }
}

}  // namespace
