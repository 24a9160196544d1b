#include "purge/purge.h"

#include <cstddef>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "purge/settings.h"

namespace {

constexpr int kSubdirectoryColor = 12;
constexpr int kTextColor = 7;

// The searches of the directories being purged, outermost first, and for
// each the length of its prefix in the shared path text. The tree is walked
// with this explicit stack rather than by recursion, so that no depth of
// tree can exhaust the call stack. Whatever way the pass leaves, every
// search still open is released.
struct OpenLevels {
  std::vector<SearchEntry> searches;
  std::vector<size_t> prefix_lengths;

  ~OpenLevels() {
    while (!searches.empty()) {
      CloseSearch(searches.back());
      searches.pop_back();
    }
  }
};

void WriteEntryStart(const std::string& date, const std::string& name, const std::string& path) {
  WriteStr(date);
  WriteStr("    ");
  WriteStr(DisplayText(name));
  WriteStr("   ");
  WriteStr(DisplayText(path));
}

// Shows and deletes the entry that `search` delivered last when it is old.
// Returns true for an old subdirectory, which is to be entered next: `path`
// then holds its path followed by "/"; otherwise `path` is left as it was.
bool HandleEntry(SearchEntry& search, std::string& path, DayValue cutoff) {
  DayValue value = StampToDayValue(search.stamp);
  if (value >= cutoff) return false;
  if (search.name == "." || search.name == "..") return false;
  size_t prefix_length = path.size();
  path += search.name;
  uint16_t year, month, day;
  DayValueToDate(value, year, month, day);
  std::string date = FormatDateText(year, month, day);
  if (search.attribute == kAttrDirectory) {
    SetTextColor(kSubdirectoryColor);
    WriteEntryStart(date, search.name, path);
    WriteStr("   ");
    WriteStr("  (Unterverzeichnis)");
    WriteLF();
    SetTextColor(kTextColor);
    path += '/';
    return true;
  }
  WriteEntryStart(date, search.name, path);
  WriteStr("  ");
  DosDelete(search);
  SetTextColor(kTextColor);
  WriteLF();
  path.resize(prefix_length);
  return false;
}

}  // namespace

int PurgeDirectory(const std::string& mask, DayValue cutoff) {
  OpenLevels levels;
  std::string path = mask.substr(0, mask.rfind('/') + 1);
  levels.searches.emplace_back();
  levels.prefix_lengths.push_back(path.size());
  int opened = StartSearch(mask, kSearchAll, levels.searches.back());
  if (opened != 0) {
    WriteStr("Verzeichnis " + DisplayText(MaskDirectory(mask)) + " " +
             DirectoryProblemText(opened));
    WriteLF();
    return opened;
  }
  int result = FindNextEntry(levels.searches.back());
  for (;;) {
    size_t level = levels.searches.size() - 1;
    if (result != 0) {
      // This directory's listing has ended. The root stays; a subdirectory
      // is removed once its listing is over.
      if (level == 0) return 0;
      int removed = DosDeleteDir(levels.searches[level - 1], levels.searches[level]);
      CloseSearch(levels.searches[level]);
      levels.searches.pop_back();
      levels.prefix_lengths.pop_back();
      path.resize(levels.prefix_lengths.back());
      if (removed != 0) {
        WriteStr("Verzeichnis kann noch nicht gelöscht werden");
        WriteLF();
      }
      result = FindNextEntry(levels.searches.back());
    } else if (HandleEntry(levels.searches[level], path, cutoff)) {
      levels.searches.emplace_back();
      levels.prefix_lengths.push_back(path.size());
      result = FindFirstEntryIn(levels.searches[level], kSearchAll, levels.searches.back());
    } else {
      result = FindNextEntry(levels.searches[level]);
    }
  }
}
