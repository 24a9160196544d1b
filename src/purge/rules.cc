#include "purge/rules.h"

#include <fnmatch.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

bool IsDotOrDotDot(const std::string& name) { return name == "." || name == ".."; }

// The one time of an entry, seconds since the epoch, before the cut-off date.
bool BeforeCutoff(const PassSettings& settings, int64_t seconds) {
  return StampToDayValue(PackStamp(seconds)) < settings.cutoff;
}

// Patterns match characters, not bytes: in the user's character set when
// that is UTF-8, else in C.UTF-8, as names are shown in UTF-8 anyway.
// Loaded once for the process, by whichever thread matches first.
locale_t PatternLocale() {
  static const locale_t locale = [] {
    locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (user != static_cast<locale_t>(0) && strcmp(nl_langinfo_l(CODESET, user), "UTF-8") == 0) {
      return user;
    }
    if (user != static_cast<locale_t>(0)) freelocale(user);
    return newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  }();
  return locale;
}

// A name that is no valid UTF-8 is matched byte by byte instead.
bool MatchesName(const std::string& pattern, const char* name) {
  locale_t previous = static_cast<locale_t>(0);
  if (PatternLocale() != static_cast<locale_t>(0)) previous = uselocale(PatternLocale());
  int result = fnmatch(pattern.c_str(), name, 0);
  if (previous != static_cast<locale_t>(0)) uselocale(previous);
  if (result != 0 && result != FNM_NOMATCH) {
    locale_t bytes = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    if (bytes != static_cast<locale_t>(0)) previous = uselocale(bytes);
    result = fnmatch(pattern.c_str(), name, 0);
    if (bytes != static_cast<locale_t>(0)) {
      uselocale(previous);
      freelocale(bytes);
    }
  }
  return result == 0;
}

}  // namespace

bool KeptByRule(int code) { return code <= kKeptDirectory && code >= kKeptLocked; }

bool FailedByError(int result) {
  switch (result) {
    case 0:
    case -ENOENT:
    case -ENOTDIR:
    case -ELOOP:
    case -EXDEV:
    case -EINVAL:
    case -ENOTEMPTY:
    case -EEXIST:
      return false;
    default:
      return !KeptByRule(result);
  }
}

bool ParseAgeBy(const std::string& letters, unsigned& age_by) {
  static constexpr struct {
    char letter;
    unsigned bit;
  } kLetters[] = {
      {'a', kAgeByAccess},          {'c', kAgeByChange},          {'m', kAgeByModify},
      {'A', kAgeByDirectoryAccess}, {'C', kAgeByDirectoryChange}, {'M', kAgeByDirectoryModify},
  };
  if (letters.empty()) return false;
  unsigned chosen = 0;
  for (char c : letters) {
    unsigned bit = 0;
    for (const auto& known : kLetters) {
      if (known.letter == c) bit = known.bit;
    }
    if (bit == 0) return false;
    chosen |= bit;
  }
  constexpr unsigned kFileTimes = kAgeByAccess | kAgeByChange | kAgeByModify;
  if ((chosen & kFileTimes) == 0) chosen |= kAgeByModify;
  if ((chosen & (kFileTimes << 3)) == 0) chosen |= kAgeByDirectoryModify;
  age_by = chosen;
  return true;
}

bool IsExcluded(const PassSettings& settings, const std::string& name) {
  if (settings.excluded.empty() || IsDotOrDotDot(name)) return false;
  for (const std::string& pattern : settings.excluded) {
    if (MatchesName(pattern, name.c_str())) return true;
  }
  return false;
}

bool IsOld(const PassSettings& settings, const SearchEntry& entry, DayValue value) {
  unsigned chosen = settings.age_by;
  if (entry.attribute & kAttrDirectory) chosen >>= 3;
  if ((chosen & kAgeByModify) && value >= settings.cutoff) return false;
  if ((chosen & kAgeByAccess) && !BeforeCutoff(settings, entry.access_seconds)) return false;
  if ((chosen & kAgeByChange) && !BeforeCutoff(settings, entry.change_seconds)) return false;
  return true;
}

EntryAction ChooseAction(const PassSettings& settings, const SearchEntry& entry, DayValue value,
                         bool in_root) {
  if (IsDotOrDotDot(entry.name)) return EntryAction::kPassOver;
  if (IsExcluded(settings, entry.name)) return EntryAction::kLeave;
  if (!IsOld(settings, entry, value)) return EntryAction::kLeave;
  if (in_root && entry.name == "lost+found" && (entry.attribute & kAttrDirectory) &&
      entry.owner == 0) {
    return EntryAction::kLeave;
  }
  // Hidden and read-only directories are kept as files, as the old system
  // kept them, unless the admin chose otherwise.
  uint8_t attribute = entry.attribute;
  if (settings.delete_read_only) attribute &= static_cast<uint8_t>(~kAttrReadOnly);
  if (settings.enter_hidden) attribute &= static_cast<uint8_t>(~kAttrHidden);
  return attribute == kAttrDirectory ? EntryAction::kEnter : EntryAction::kDelete;
}

int SocketBound(BoundSockets& sockets, dev_t device, ino_t inode) {
  std::lock_guard<std::mutex> lock(sockets.mutex);
  if (!sockets.read) {
    ReadBoundSockets(sockets.files);
    sockets.read = true;
  }
  for (;;) {
    if (!sockets.files.complete) return -1;
    if (ListsSocketFile(sockets.files, device, inode)) return 1;
    if (sockets.read_again) return 0;
    sockets.read_again = true;
    ReadBoundSockets(sockets.files);
  }
}

int KeepByRule(const PassSettings& settings, BoundSockets& sockets, const SearchEntry& entry) {
  if (S_ISDIR(entry.mode)) return kKeptDirectory;
  if (!settings.delete_read_only && (entry.attribute & kAttrReadOnly)) return kKeptReadOnly;
  if (S_ISCHR(entry.mode) || S_ISBLK(entry.mode)) return kKeptDevice;
  if (IsMountPoint(entry)) return -EBUSY;
  if (S_ISSOCK(entry.mode)) {
    int bound = SocketBound(sockets, entry.device, entry.inode);
    if (bound > 0) return kKeptSocketInUse;
    // Seconds only: a socket changed within the second of the boot counts
    // as changed after it.
    if (bound < 0 && entry.change_seconds >= BootTimeSeconds()) return kKeptSocket;
  }
  return 0;
}

int DeleteEntry(const PassSettings& settings, BoundSockets& sockets, SearchEntry& entry) {
  int kept = KeepByRule(settings, sockets, entry);
  if (kept != 0) return kept;
  return settings.dry_run ? CheckDelete(entry) : DosDelete(entry);
}

int EnteredOutcome(int entered) { return entered == kHeldByOther ? kKeptLocked : entered; }

void RecordEntryStays(DirectoryRecord& record) { record.entry_stays = true; }

void RecordSubdirectory(DirectoryRecord& record, bool removed) {
  // The walk orders what one thread told here before the directory is
  // finished on another.
  (removed ? record.subdirectory_removed : record.subdirectory_stays)
      .store(true, std::memory_order_relaxed);
}

void ApplyRecord(const PassSettings& settings, const DirectoryRecord& record, SearchEntry& search) {
  // A dry run changes nothing, so no times are put back.
  if (!settings.dry_run && record.subdirectory_removed.load(std::memory_order_relaxed)) {
    NoteSubdirectoryRemoved(search);
  }
}

int RemoveSubdirectory(const PassSettings& settings, const DirectoryRecord& record,
                       SearchEntry& contents) {
  if (!settings.dry_run) return DosDeleteDir(contents);
  int error = CheckDeleteDir(contents);
  if (error != 0) return error;
  // Only a directory whose listing ran to its end, and in which nothing
  // stays, would be empty now.
  if (contents.dir_fd < 0 || contents.skipped || record.entry_stays ||
      record.subdirectory_stays.load(std::memory_order_relaxed)) {
    return -ENOTEMPTY;
  }
  return 0;
}
