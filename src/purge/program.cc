#include "purge/program.h"

#include <exception>
#include <string>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/faults.h"
#include "purge/schedule.h"
#include "purge/settings.h"

namespace {

struct Run {
  std::string argument_text;
  bool failed = false;
  std::string error;
};

void MainFlow(const std::string& argument_text) {
  ClearScreen();
  WriteLF();
  HourReadings hours;
  RunSettings settings;
  settings.DaysText = GetArgument(argument_text, 1);
  settings.DirectoryMask = GetArgument(argument_text, 2);
  ResolveSettings(settings.DaysText, settings.DirectoryMask);
  settings.DaysLimit = DaysLimitOf(settings.DaysText);
  ShowHeader(settings.DirectoryMask, settings.DaysText);

  bool directory_missing = DirectoryMissing(settings.DirectoryMask);
  settings.AbortFlag = directory_missing || RunCountdown();
  WriteLF();
  WriteLF();
  if (settings.AbortFlag) {
    ShowAbort(directory_missing);
  } else {
    RunSchedule(settings, hours);
  }
  GotoXY(1, 14);
}

// The one guard around the whole run: an error that escapes a pass ends it.
void GuardedFlow(void* context) {
  Run& run = *static_cast<Run*>(context);
  try {
    MainFlow(run.argument_text);
  } catch (const std::exception& error) {
    run.failed = true;
    run.error = error.what();
  }
}

void ReportError(const std::string& message) {
  WriteStr("Exception occured: " + message);
  WriteLF();
  WriteStr("Program is terminated.");
  WriteLF();
}

}  // namespace

int RunProgram(int argc, const char* const* argv) {
  Run run;
  run.argument_text = CommandTail(argc, argv);
  bool redirect_marks_seen = TrimArgumentText(run.argument_text);
  PrepareConsole(redirect_marks_seen);

  int fault = RunCatchingFaults(GuardedFlow, &run);
  if (fault != 0) {
    run.failed = true;
    run.error = FaultName(fault);
  }
  if (run.failed) ReportError(run.error);
  RestoreConsole();
  // An error that ends the run is not a success.
  return run.failed ? 1 : 0;
}
