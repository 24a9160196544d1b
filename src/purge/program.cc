#include "purge/program.h"

#include <exception>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "purge/options.h"
#include "purge/schedule.h"
#include "purge/settings.h"

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

struct Run {
  std::string argument_text;
  bool once = false;
  bool dry_run = false;
  bool quiet = false;
  bool failed = false;
  std::string error;
  int exit_code = 0;
};

void MainFlow(Run& run) {
  // A quiet run writes only the entry lines and error messages: nothing at
  // all when there is nothing to do.
  if (!run.quiet) {
    ClearScreen();
    WriteLF();
  }
  HourReadings hours;
  RunSettings settings;
  settings.DaysText = GetArgument(run.argument_text, 1);
  settings.DirectoryMask = GetArgument(run.argument_text, 2);
  ResolveSettings(settings.DaysText, settings.DirectoryMask);
  settings.DaysLimit = DaysLimitOf(settings.DaysText);
  settings.dry_run = run.dry_run;
  settings.quiet = run.quiet;
  if (!run.quiet) ShowHeader(settings.DirectoryMask, settings.DaysText);

  bool directory_missing = DirectoryMissing(settings.DirectoryMask);
  // A scheduled job (--once) has no countdown.
  settings.AbortFlag = directory_missing || (!run.once && RunCountdown(run.quiet));
  if (!run.quiet) {
    WriteLF();
    WriteLF();
  }
  if (settings.AbortFlag) {
    if (!run.quiet) {
      ShowAbort(directory_missing);
      GotoXY(1, 14);
    } else if (directory_missing) {
      ShowConfigurationMessage();
    }
    // A scheduled job that cannot run must show as failed.
    if (run.once) run.exit_code = kExitUsage;
  } else if (run.once) {
    RunPass(settings);
  } else {
    RunSchedule(settings, hours);
  }
}

// The one guard around the whole run: an error that escapes a pass ends it.
void GuardedFlow(void* context) {
  Run& run = *static_cast<Run*>(context);
  try {
    MainFlow(run);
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
  ProgramOptions options;
  if (!ParseOptions(argc, argv, options)) {
    WriteError("fegaus: unbekannte Option \"" + DisplayText(options.unknown) +
               "\"\nfegaus --help zeigt, wie das Programm aufgerufen wird.\n");
    return kExitUsage;
  }
  if (options.help || options.version) {
    WriteStr(options.help ? UsageText() : VersionText());
    FlushOutput();
    return 0;
  }

  Run run;
  std::vector<const char*> words = {argc > 0 ? argv[0] : "fegaus"};
  for (const std::string& word : options.words) words.push_back(word.c_str());
  run.argument_text = CommandTail(static_cast<int>(words.size()), words.data());
  run.once = options.once;
  run.dry_run = options.dry_run;
  run.quiet = options.quiet;
  bool redirect_marks_seen = TrimArgumentText(run.argument_text);
  PrepareConsole(redirect_marks_seen, !run.once);
  SimulateDeletions(run.dry_run);
  ExcludeNames(options.excluded);

  int fault = RunCatchingFaults(GuardedFlow, &run);
  if (fault != 0) {
    ReportError(FaultName(fault));
    RestoreConsole();
    EndByNotedSignal();
    EndAfterFault(kExitError);
  }
  if (run.failed) ReportError(run.error);
  RestoreConsole();
  // A signal that came during a pass ends the run now that the pass has
  // ended in order.
  EndByNotedSignal();
  // An error that ends the run is not a success.
  return run.failed ? kExitError : run.exit_code;
}
