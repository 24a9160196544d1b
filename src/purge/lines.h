// The texts that a pass shows: the parts of an entry's line, the path as
// shown, what is said of an entry that stays or failed, and why a purge
// root cannot be worked on. Pure functions of values; they write nothing
// to the console (colours and line ends are the caller's). Names and
// directories handed in are display texts (see DisplayText).
#pragma once

#include <string>
#include <string_view>

// The state of a purge root when no directory is configured: the mask is
// "/*.*" (see DirectoryState). Every other non-zero state is a code of the
// platform's OpenPurgeRoot.
constexpr int kNoDirectoryConfigured = 1;

// The longest path shown on a line, in bytes (see ShownPath).
constexpr size_t kLongestShownPath = 4096;

// The text of a purge root's refusal or failure, after the directory's name:
// "ist die Wurzel des Dateisystems", ...
std::string DirectoryProblemText(int directory_state);

// The line shown in place of a pass's entries when its root `directory`
// cannot be listed: "Verzeichnis /tmp kann nicht geöffnet werden: ...".
std::string DirectoryProblemLine(std::string_view directory, int directory_state);

// The path as shown on an entry's line: `directory` followed by `name`; a
// path of more than kLongestShownPath bytes shows its first and last bytes
// around "…", kLongestShownPath bytes in all, cut between characters.
std::string ShownPath(const std::string& directory, const std::string& name);

// Appends the start of an old entry's line to `line`: the date it was last
// written (DD.MM.YYYY), its name and its path as shown,
// "01.06.2000    name   /tmp/dir/name". Asks for no memory when `line` has
// room for what it appends: the date, the name, 7 bytes and the path as
// shown (at most kLongestShownPath bytes).
void AppendEntryStart(std::string& line, std::string_view date, const std::string& name,
                      const std::string& directory);

// The fewest bytes of the line of an entry deleted in `directory` (a display
// text, "/" at its end) or below it: a name of one byte, no colours.
size_t ShortestDeletionLine(std::string_view directory);

// What is said on the line of an entry that is no directory, after its
// start, by what became of it (`result`, see ReasonNotDeleted): "  " when it
// was deleted, "  (nicht gelöscht: schreibgeschützt)" and the like when not.
std::string EntryOutcomeText(int result);

// What is said on the line of an old subdirectory, after its start:
// "     (Unterverzeichnis)", followed by "  (nicht gelöscht: gesperrt)" when
// another program holds it (`locked`).
std::string_view SubdirectoryText(bool locked);

// The line of an entry named `name` in `directory` that was listed but
// could not be looked at, for the system's answer `error` (-errno).
std::string NotReadLine(const std::string& directory, const std::string& name, int error);

// The line of `directory`, whose listing failed with `error` (-errno) before
// its end.
std::string ListingFailedLine(const std::string& directory, int error);

// The line that follows a subdirectory's contents when it stays:
// "Verzeichnis kann noch nicht gelöscht werden", with why it could not be
// opened when `open_error` (-errno) is not 0.
std::string NotRemovedLine(int open_error);

// Why an entry stays or failed, by the code that judged it (a kKept* code
// of the rules) or the system's answer (-errno): "schreibgeschützt",
// "keine Berechtigung", the system's text for any other error.
std::string ReasonNotDeleted(int result);
