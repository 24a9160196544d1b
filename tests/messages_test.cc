/*
 * Checks the text FaultText gives for a signal: four faults have a name of their own, while
 * SIGTRAP gets a general wording with its number.
 */
#include "purge/messages.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

TEST(FaultTextTest, NamesEachProcessorFault) {
  static const struct {
    int fault;
    const char* text;
  } kCases[] = {
      {SIGSEGV, "Access violation (SIGSEGV)"}, {SIGBUS, "Bus error (SIGBUS)"},
      {SIGFPE, "Arithmetic fault (SIGFPE)"},   {SIGILL, "Illegal instruction (SIGILL)"},
      {SIGTRAP, "Processor fault (signal 5)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(FaultText(c.fault), c.text);
  }
}

}  // namespace
