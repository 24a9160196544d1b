#include "purge/lines.h"

#include "platform/files.h"

std::string DirectoryProblemText(int directory_state) {
  switch (directory_state) {
    case kNoDirectoryConfigured:
      return "ist nicht angegeben (weder als Wort noch in TMP oder TMPDIR) oder ist \"/\"";
    case kRefusedFileSystemRoot:
      return "ist die Wurzel des Dateisystems und wird nie bereinigt";
    case kRefusedKernelFileSystem:
      return "liegt auf einem Dateisystem des Kernels und wird nie bereinigt";
    case kRefusedUnknownTmpfs:
      return "liegt auf einem tmpfs, das sich ohne /proc nicht von /dev unterscheiden lässt, und "
             "wird nicht bereinigt";
    case kRefusedRuntimeDirectory:
      return "gehört zum Laufzeitzustand des Systems (/run, /dev, /sys, /proc) und wird nie "
             "bereinigt";
    case kRefusedForeignLink:
      return "führt über einen symbolischen Link eines anderen Benutzers und wird nicht "
             "bereinigt";
    default:
      return "kann nicht geöffnet werden: " + SystemErrorText(directory_state);
  }
}
