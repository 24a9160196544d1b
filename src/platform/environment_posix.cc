#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/environment.h"

std::string GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

std::string CommandTail(int argc, const char* const* argv) {
  // The program splits its arguments itself, at blanks and with double
  // quotes, so the shell's words are joined back into one text that splits
  // into the same words again. Without words the tail is empty.
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    tail += ' ';
    // A quote at either end of a bare word would be stripped by the split,
    // turning "/tmp/a\"" into another directory, /tmp/a; inside an outer pair
    // of quotes it survives.
    if (word.empty() || word.find_first_of(" \"") != std::string_view::npos) {
      tail += '"';
      tail += word;
      tail += '"';
    } else {
      tail += word;
    }
  }
  return tail;
}
