#include "purge/program.h"

#include <exception>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/display_text.h"
#include "platform/environment.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/output.h"
#include "platform/terminal.h"
#include "platform/terminal_modes.h"
#include "purge/messages.h"
#include "purge/options.h"
#include "purge/purge.h"
#include "purge/reserve.h"
#include "purge/schedule.h"
#include "purge/settings.h"

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDeletionFailed = 3;

struct Run {
  std::vector<std::string> words;  // the positional words, as the shell handed them over
  bool once = false;
  PassSettings pass;  // of every pass of the run
  bool failed = false;
  std::string error;
  int exit_code = 0;
};

// A one-shot run that could not do its work says why on standard error.
void ReportDirectoryProblem(const std::string& DirectoryMask, int directory_state) {
  std::string directory = directory_state == kNoDirectoryConfigured
                              ? std::string("das Verzeichnis")
                              : "Verzeichnis " + DisplayText(MaskDirectory(DirectoryMask));
  WriteError("fegaus: " + directory + " " + DirectoryProblemText(directory_state) + "\n");
}

void MainFlow(Run& run) {
  // A quiet run writes only the entry lines and error messages: nothing at
  // all when there is nothing to do.
  if (!run.pass.quiet) {
    ClearScreen();
    WriteLF();
  }
  HourReadings hours;
  RunSettings settings;
  settings.DaysText = GetArgument(run.words, 1);
  settings.DirectoryMask = GetArgument(run.words, 2);
  ResolveSettings(settings.DaysText, settings.DirectoryMask);
  settings.DaysLimit = DaysLimitOf(settings.DaysText);
  settings.pass = run.pass;
  // The hint is shown only where a countdown runs that a key can end.
  if (!run.pass.quiet) {
    ShowHeader(settings.DirectoryMask, settings.DaysText, !run.once && KeysCanArrive());
  }

  int directory_state = DirectoryState(settings.DirectoryMask);
  bool directory_missing = DirectoryMissing(directory_state);
  // A scheduled job (--once) has no countdown, and none that could not list
  // its directory runs a pass: a resident run waits for it to come back.
  bool once_cannot_run = run.once && directory_state != 0;
  settings.AbortFlag =
      directory_missing || once_cannot_run || (!run.once && RunCountdown(run.pass.quiet));
  if (!run.pass.quiet) {
    WriteLF();
    WriteLF();
  }
  if (settings.AbortFlag) {
    if (!run.pass.quiet) {
      ShowAbort(directory_missing);
      GotoXY(1, 14);
    } else if (directory_missing && !once_cannot_run) {
      ShowConfigurationMessage();
    }
    // A scheduled job that cannot run must show as failed: 2 when nothing
    // names a directory, 1 when the one named cannot be listed or is
    // refused ("/" under any spelling alike).
    if (once_cannot_run) {
      bool nothing_named = GetArgument(run.words, 2).empty() && GetEnvironment("TMP").empty() &&
                           GetEnvironment("TMPDIR").empty();
      run.exit_code =
          directory_state == kNoDirectoryConfigured && nothing_named ? kExitUsage : kExitError;
      ReportDirectoryProblem(settings.DirectoryMask, directory_state);
    }
  } else if (run.once) {
    PurgeCounts counts;
    int pass_state = RunPass(settings, &counts);
    if (pass_state != 0) {
      run.exit_code = kExitError;
      ReportDirectoryProblem(settings.DirectoryMask, pass_state);
    } else if (counts.failed != 0) {
      // A script must tell a pass in which the system refused deletions
      // from one in which everything old went or stayed by rule.
      run.exit_code = kExitDeletionFailed;
      std::string could = run.pass.dry_run
                              ? (counts.failed == 1 ? " Eintrag könnte" : " Einträge könnten")
                              : (counts.failed == 1 ? " Eintrag konnte" : " Einträge konnten");
      WriteError("fegaus: " + std::to_string(counts.failed) + could +
                 " wegen eines Fehlers nicht gelöscht werden\n");
    }
  } else {
    // Keys typed from now on are meant for nobody: the shell must not get
    // them as a command once the program ends.
    DropInputAtEnd();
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
  SetLinePriority(kLineError);
  WriteStr("Exception occured: " + message);
  WriteLF();
  SetLinePriority(kLineError);
  WriteStr("Program is terminated.");
  WriteLF();
}

}  // namespace

int RunProgram(int argc, const char* const* argv) {
  int code = RunProgramBeforeEnd(argc, argv);
  // A signal that came during a pass ends the run now that the pass has
  // ended in order.
  EndByNotedSignal();
  return code;
}

int RunProgramBeforeEnd(int argc, const char* const* argv, Lending* lending) {
  ProgramOptions options;
  if (!ParseOptions(argc, argv, options)) {
    WriteError("fegaus: " + options.refusal + "\n" + ShortUsageText());
    return kExitUsage;
  }
  if (options.help || options.version) {
    WriteStr(options.help ? UsageText() : VersionText());
    FlushOutput();
    return 0;
  }

  Run run;
  run.words = options.words;
  run.once = options.once;
  run.pass.dry_run = options.dry_run;
  run.pass.quiet = options.quiet;
  run.pass.age_by = options.age_by;
  run.pass.enter_hidden = options.enter_hidden;
  run.pass.delete_read_only = options.delete_read_only;
  run.pass.excluded = options.excluded;
  run.pass.jobs = options.jobs;
  run.pass.lending = lending;
  if (!KeepMemoryReserve()) {
    // A literal: nothing more can be allocated here.
    WriteError(
        "fegaus: zu wenig Speicher für die Reserve von 4 MB, ohne die ein Lauf nicht geordnet "
        "enden kann; es wird nichts gelöscht\n");
    return kExitError;
  }
  PrepareConsole(!run.once, kConsoleTexts);

  int fault = RunCatchingFaults(GuardedFlow, &run);
  if (fault != 0) {
    ReportError(FaultText(fault));
    RestoreConsole();
    EndByNotedSignal();
    EndAfterFault(kExitError);
  }
  if (run.failed) ReportError(run.error);
  RestoreConsole();
  // An error that ends the run is not a success.
  return run.failed ? kExitError : run.exit_code;
}
