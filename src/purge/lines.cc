/*
 * Builds the German texts of a pass's lines, none of them with a line end. The paths of entries go
 * through AppendShownPath, which shortens long ones, and a reason found from a code goes through
 * ReasonNotDeleted, so that the same code reads the same for a kept entry, a failed listing or a
 * directory that stays. Codes that the switches do not name are handed to SystemErrorText as the
 * system's answer.
 */
#include "purge/lines.h"

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "purge/rules.h"

namespace {

constexpr char kEllipsis[] = "…";

// In UTF-8 every byte of a character after its first has the form 10xxxxxx.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

void AppendShownPath(std::string& text, const std::string& directory, const std::string& name) {
  size_t total = directory.size() + name.size();
  if (total <= kLongestShownPath) {
    text += directory;
    text += name;
    return;
  }
  // This and `append` address directory and name as one text by position, so a long path is cut
  // without building a joined copy, which would ask for memory.
  auto at = [&](size_t pos) {
    return pos < directory.size() ? directory[pos] : name[pos - directory.size()];
  };
  auto append = [&](size_t from, size_t to) {
    if (from < directory.size()) {
      text.append(directory, from, std::min(to, directory.size()) - from);
    }
    if (to > directory.size()) {
      size_t start = std::max(from, directory.size()) - directory.size();
      text.append(name, start, to - directory.size() - start);
    }
  };
  // Half before the mark, the rest after it, cut between characters.
  size_t head = kLongestShownPath / 2;
  // The mark takes 3 bytes, so 2048 are left before it and 2045 after it: a path of 5000 bytes
  // resumes at 2955. The loops below only move the cuts outwards, so the result may get shorter
  // than the limit but never longer.
  size_t tail = total - (kLongestShownPath - head - (sizeof kEllipsis - 1));
  while (head > 0 && IsContinuationByte(at(head))) --head;
  while (tail < total && IsContinuationByte(at(tail))) ++tail;
  append(0, head);
  text += kEllipsis;
  append(tail, total);
}

}  // namespace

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
    // Every other state is taken for an error of the system, so a new refusal code needs a case of
    // its own above.
    default:
      return "kann nicht geöffnet werden: " + SystemErrorText(directory_state);
  }
}

std::string DirectoryProblemLine(std::string_view directory, int directory_state) {
  std::string line = "Verzeichnis ";
  line += directory;
  line += ' ';
  line += DirectoryProblemText(directory_state);
  return line;
}

std::string ShownPath(const std::string& directory, const std::string& name) {
  std::string shown;
  // Only a cut path has a length known beforehand that is worth reserving; a short one is simply
  // appended.
  if (directory.size() + name.size() > kLongestShownPath) shown.reserve(kLongestShownPath);
  AppendShownPath(shown, directory, name);
  return shown;
}

void AppendEntryStart(std::string& line, std::string_view date, const std::string& name,
                      const std::string& directory) {
  line += date;
  line += "    ";
  line += name;
  line += "   ";
  AppendShownPath(line, directory, name);
}

size_t ShortestDeletionLine(std::string_view directory) {
  // "DD.MM.YYYY    n   <directory>n  " and the line's end, with a year of
  // one digit at least; a path cut to kLongestShownPath bytes may be a few
  // shorter, cut between characters.
  constexpr size_t kDate = 7;
  // Each of the two cuts can drop up to 3 bytes of a four-byte character.
  constexpr size_t kCut = 6;
  size_t path = std::min(directory.size() + 1, kLongestShownPath - kCut);
  // For "/tmp/" this is 7 + 4 + 1 + 3 + 6 + 2 + 1 = 24. It is a lower bound, so it must shrink
  // with any part of the line that gets shorter.
  return kDate + 4 + 1 + 3 + path + 2 + 1;
}

std::string EntryOutcomeText(int result) {
  if (result == 0) return "  ";
  return "  (nicht gelöscht: " + ReasonNotDeleted(result) + ")";
}

std::string_view SubdirectoryText(bool locked) {
  // Both texts are literals, so the returned view stays valid.
  return locked ? "     (Unterverzeichnis)  (nicht gelöscht: gesperrt)" : "     (Unterverzeichnis)";
}

std::string NotReadLine(const std::string& directory, const std::string& name, int error) {
  return ShownPath(directory, name) + "  (nicht gelesen: " + ReasonNotDeleted(error) + ")";
}

std::string ListingFailedLine(const std::string& directory, int error) {
  // With an empty name the directory stands alone and is still cut when too long.
  return ShownPath(directory, "") + "  (nicht ganz gelesen: " + ReasonNotDeleted(error) + ")";
}

std::string NotRemovedLine(int open_error) {
  std::string line = "Verzeichnis kann noch nicht gelöscht werden";
  if (open_error != 0) line += " (nicht geöffnet: " + ReasonNotDeleted(open_error) + ")";
  return line;
}

std::string ReasonNotDeleted(int result) {
  switch (result) {
    case kKeptDirectory:
      return "Verzeichnis";
    case kKeptReadOnly:
      return "schreibgeschützt";
    case kKeptDevice:
      return "Gerätedatei";
    case kKeptSocketInUse:
      return "in Gebrauch";
    case kKeptSocket:
      return "Socket";
    case kKeptLocked:
      return "gesperrt";
    case -EACCES:
    case -EPERM:
      return "keine Berechtigung";
    default:
      return SystemErrorText(result);
  }
}
