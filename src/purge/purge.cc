#include "purge/purge.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "purge/settings.h"

namespace {

constexpr int kSubdirectoryColor = 12;
constexpr int kTextColor = 7;
constexpr size_t kLongestShownPath = 4096;
constexpr char kEllipsis[] = "…";
constexpr char kNotRemoved[] = "Verzeichnis kann noch nicht gelöscht werden";

// The searches of the directories being purged, outermost first, and for
// each the length of its prefix in the shared path text (kept as display
// text, so that no line has to make a long path safe to show again). The
// tree is walked with this explicit stack rather than by recursion, so that
// no depth of tree can exhaust the call stack. Whatever way the pass leaves,
// every search still open is released.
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

void WriteEntryStart(const std::string& date, const std::string& name,
                     const std::string& directory) {
  WriteStr(date);
  WriteStr("    ");
  WriteStr(name);
  WriteStr("   ");
  if (directory.size() + name.size() <= kLongestShownPath) {
    WriteStr(directory);
    WriteStr(name);
  } else {
    WriteStr(ShownPath(directory, name));
  }
}

// Why DosDelete left an entry with attribute byte `attribute` in place.
std::string ReasonNotDeleted(int result, uint8_t attribute) {
  switch (-result) {
    case EISDIR:
      return "Verzeichnis";
    case EACCES:
      // The owner may not write: refused before the system was asked.
      return (attribute & kAttrReadOnly) ? "schreibgeschützt" : "keine Berechtigung";
    case EPERM:
      return "keine Berechtigung";
    case ENODEV:
      return "Gerätedatei";
    case EBUSY:
      return "in Gebrauch";
    default:
      return strerror(-result);
  }
}

// Shows and deletes the entry that `search` delivered last when it is old.
// Returns true for an old subdirectory, which is to be entered next: `shown`
// then holds its path followed by "/"; otherwise `shown` is left as it was.
bool HandleEntry(SearchEntry& search, std::string& shown, DayValue cutoff, PurgeCounts& counts) {
  DayValue value = StampToDayValue(search.stamp);
  if (value >= cutoff) return false;
  if (search.name == "." || search.name == "..") return false;
  uint16_t year, month, day;
  DayValueToDate(value, year, month, day);
  std::string date = FormatDateText(year, month, day);
  std::string name = DisplayText(search.name);
  if (search.attribute == kAttrDirectory) {
    SetTextColor(kSubdirectoryColor);
    WriteEntryStart(date, name, shown);
    WriteStr("   ");
    WriteStr("  (Unterverzeichnis)");
    WriteLF();
    SetTextColor(kTextColor);
    shown += name;
    shown += '/';
    return true;
  }
  WriteEntryStart(date, name, shown);
  WriteStr("  ");
  int result = DosDelete(search);
  if (result == 0) {
    ++counts.files_deleted;
    counts.bytes_deleted += search.size;
  } else {
    ++counts.not_deleted;
    WriteStr("(nicht gelöscht: " + ReasonNotDeleted(result, search.attribute) + ")");
  }
  SetTextColor(kTextColor);
  WriteLF();
  return false;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

std::string ShownPath(const std::string& directory, const std::string& name) {
  size_t total = directory.size() + name.size();
  if (total <= kLongestShownPath) return directory + name;
  auto at = [&](size_t pos) {
    return pos < directory.size() ? directory[pos] : name[pos - directory.size()];
  };
  auto append = [&](std::string& text, size_t from, size_t to) {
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
  size_t tail = total - (kLongestShownPath - head - (sizeof kEllipsis - 1));
  while (head > 0 && IsContinuationByte(at(head))) --head;
  while (tail < total && IsContinuationByte(at(tail))) ++tail;
  std::string shown;
  shown.reserve(kLongestShownPath);
  append(shown, 0, head);
  shown += kEllipsis;
  append(shown, tail, total);
  return shown;
}

int PurgeDirectory(const std::string& mask, DayValue cutoff, PurgeCounts& counts) {
  OpenLevels levels;
  std::string shown = DisplayText(mask.substr(0, mask.rfind('/') + 1));
  levels.searches.emplace_back();
  levels.prefix_lengths.push_back(shown.size());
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
    if (NotedEndSignal() != 0) {
      // The program is asked to end: the entry at hand is done. The
      // subdirectories still open stay, as their lines must say; their
      // searches are released on the way out, which puts their times back.
      for (size_t open = level; open > 0; --open) {
        ++counts.not_deleted;
        WriteStr(kNotRemoved);
        WriteLF();
      }
      return 0;
    }
    if (result != 0) {
      // This directory's listing has ended. The root stays; a subdirectory
      // is removed once its listing is over.
      if (level == 0) return 0;
      int removed = DosDeleteDir(levels.searches[level - 1], levels.searches[level]);
      CloseSearch(levels.searches[level]);
      levels.searches.pop_back();
      levels.prefix_lengths.pop_back();
      shown.resize(levels.prefix_lengths.back());
      if (removed == 0) {
        ++counts.directories_removed;
      } else {
        ++counts.not_deleted;
        WriteStr(kNotRemoved);
        WriteLF();
      }
      result = FindNextEntry(levels.searches.back());
    } else if (HandleEntry(levels.searches[level], shown, cutoff, counts)) {
      levels.searches.emplace_back();
      levels.prefix_lengths.push_back(shown.size());
      result = FindFirstEntryIn(levels.searches[level], kSearchAll, levels.searches.back());
    } else {
      result = FindNextEntry(levels.searches[level]);
    }
  }
}
