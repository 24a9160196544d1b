/*
 * Turns the command line into ProgramOptions and holds the usage and version texts of fegaus and
 * fegaus-mpi. ParseOptions goes through argv once, from left to right, sorts each word into
 * options or positional words and returns false at the first option it must refuse; the positional
 * words are judged at the end. A refusal leaves its message in `refusal` and, where an option is
 * to blame, that word in `unknown`. CheckRanksOptions narrows the result for fegaus-mpi; it reads
 * what ParseOptions has filled in, so it has to run afterwards.
 */
#include "purge/options.h"

#include "platform/display_text.h"
#include "purge/rules.h"
#include "purge/settings.h"

namespace {

// A word that begins with "-" is an option unless it is a number: a
// negative age stays an age.
bool IsOptionWord(const std::string& word) {
  int32_t value = 0;
  // An empty word is no option and becomes a positional word. The parsed number itself is dropped;
  // only whether the word is one matters here.
  return !word.empty() && word[0] == '-' && !ParseNumber(word, value);
}

// The word in quotes, safe to show.
std::string Quoted(const std::string& word) {
  std::string text(1, '"');
  text += DisplayText(word);
  text += '"';
  return text;
}

// The positional words must be what they are taken for: the first an age
// limit, the second a directory, and nothing after them.
bool CheckWords(ProgramOptions& options) {
  const std::vector<std::string>& words = options.words;
  // The count is tested before the age, so with three words the surplus one is reported even if
  // the first is no age either. Only the first surplus word is named.
  if (words.size() > 2) {
    options.refusal = "zu viele Wörter: " + Quoted(words[2]) + " ist überzählig";
    return false;
  }
  // An empty age is let through here, so that a directory can be given without an age;
  // CheckRanksOptions is stricter and refuses it.
  if (!words.empty() && !words[0].empty() && !AcceptedDaysText(words[0])) {
    // The range is written out in the message and again in UsageText; both must follow
    // AcceptedDaysText.
    options.refusal =
        Quoted(words[0]) + " ist kein Alter in Tagen (eine Zahl von -32768 bis 32507)";
    return false;
  }
  return true;
}

// The number of threads of --jobs: 0 to kMostJobs, in decimal digits, or
// "auto".
constexpr unsigned kMostJobs = 1024;

// Writes `jobs` only on success, so a refused text leaves the earlier setting as it was.
bool ParseJobs(const std::string& text, unsigned& jobs) {
  if (text == "auto") {
    jobs = kJobsAuto;
    return true;
  }
  // Four digits give at most 9999, so the sum below cannot overflow. Leading zeros count towards
  // the length: "0008" is 8, while "00008" is refused.
  if (text.empty() || text.size() > 4) return false;
  unsigned value = 0;
  for (char c : text) {
    // Signs and spaces are refused here too, so "+4" is no number of threads.
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Needed besides the length test: "2000" has four digits and is still too many.
  if (value > kMostJobs) return false;
  jobs = value;
  return true;
}

bool RefuseJobs(ProgramOptions& options, const std::string& word, const std::string& text) {
  options.unknown = word;
  // The limit stands in the message as text and has to change together with kMostJobs.
  options.refusal = "--jobs braucht eine Zahl von 0 bis 1024 oder auto, nicht " + Quoted(text);
  return false;
}

// A pattern is matched against names, never paths: one with a "/" or an
// empty one could never match, and would protect nothing without a word.
bool AddExcluded(ProgramOptions& options, const std::string& word, const std::string& pattern) {
  if (pattern.empty() || pattern.find('/') != std::string::npos) {
    options.unknown = word;
    options.refusal = "--exclude " + Quoted(pattern) +
                      " passt auf keinen Namen: nur Namen werden verglichen, ohne \"/\"";
    return false;
  }
  // Patterns add up, so --exclude may be given several times; the other options that take a value
  // have one field each.
  options.excluded.push_back(pattern);
  return true;
}

bool TakeAgeBy(ProgramOptions& options, const std::string& word, const std::string& letters) {
  // The letters are parsed straight into the options, so a repeated --age-by works on the same
  // field again.
  if (ParseAgeBy(letters, options.age_by)) return true;
  options.unknown = word;
  options.refusal = "--age-by braucht Buchstaben aus a, c, m, A, C, M, nicht " + Quoted(letters);
  return false;
}

// Three answers are needed: kOther lets ParseOptions try the next option, while kMissing has to
// end the parsing with a message of its own.
enum class ValueWord { kOther, kMissing, kTaken };

// An option that takes a value, as "--name VALUE" (the next word, whatever it
// is) or "--name=VALUE". kOther when `word` is not that option, kMissing when
// "--name" is the last word; kTaken with `value` set, `i` moved past it.
ValueWord TakeValue(const std::string& word, const std::string& name, int argc,
                    const char* const* argv, int& i, std::string& value) {
  // The length is compared first, so that a character after the name exists to be tested for "=".
  // For "--jobs", the word "--jobs=4" gives "4", while "--jobsx=4" fails the test for "=" and then
  // differs from the name below, which makes it kOther.
  if (word.size() > name.size() && word.compare(0, name.size(), name) == 0 &&
      word[name.size()] == '=') {
    // "--jobs=" gives an empty value and counts as taken, not as missing; refusing it is left to
    // the parser of the value.
    value = word.substr(name.size() + 1);
    return ValueWord::kTaken;
  }
  if (word != name) return ValueWord::kOther;
  if (i + 1 >= argc) return ValueWord::kMissing;
  // Moving `i` keeps the loop in ParseOptions from reading the value again as a word of its own.
  // In "--jobs 4 30 /tmp" it goes from 1 to 2, and the loop continues with "30" at 3. A value that
  // looks like an option is taken as well: "--exclude --once" excludes the name "--once".
  value = argv[++i];
  return ValueWord::kTaken;
}

bool RefuseMissing(ProgramOptions& options, const std::string& word, const char* refusal) {
  options.unknown = word;
  options.refusal = refusal;
  return false;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, ProgramOptions& options) {
  // Once set it stays set, so a second "--" is a positional word like any other.
  bool options_ended = false;
  // Shared by the three options with a value; a branch reads it only after its own TakeValue has
  // answered kTaken, so no value left from an earlier option is used.
  std::string value;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // `options_ended` is asked first, so that after "--" a directory such as "-old" is accepted as
    // a word.
    if (options_ended || !IsOptionWord(word)) {
      options.words.push_back(word);
    } else if (word == "--") {
      options_ended = true;
    } else if (word == "--help" || word == "-h") {
      // Parsing goes on after --help and --version, so a wrong option or a surplus word on the
      // same command line is still refused.
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else if (word == "--once") {
      options.once = true;
    } else if (word == "--dry-run") {
      options.dry_run = true;
    } else if (word == "--quiet") {
      options.quiet = true;
    } else if (word == "--enter-hidden") {
      options.enter_hidden = true;
    } else if (word == "--delete-read-only") {
      options.delete_read_only = true;
    } else if (auto taken = TakeValue(word, "--exclude", argc, argv, i, value);
               taken != ValueWord::kOther) {
      // TakeValue runs in the condition itself, and the chain goes on only while the answer is
      // kOther. `i` has therefore moved for at most one option by the time a branch is entered.
      if (taken == ValueWord::kMissing) {
        return RefuseMissing(options, word, "--exclude ohne MUSTER");
      }
      if (!AddExcluded(options, word, value)) return false;
    } else if (auto taken = TakeValue(word, "--jobs", argc, argv, i, value);
               taken != ValueWord::kOther) {
      if (taken == ValueWord::kMissing) return RefuseMissing(options, word, "--jobs ohne ANZAHL");
      // A repeated --jobs overwrites the earlier number: the last one counts.
      if (!ParseJobs(value, options.jobs)) return RefuseJobs(options, word, value);
    } else if (auto taken = TakeValue(word, "--age-by", argc, argv, i, value);
               taken != ValueWord::kOther) {
      if (taken == ValueWord::kMissing) {
        return RefuseMissing(options, word, "--age-by ohne BUCHSTABEN");
      }
      if (!TakeAgeBy(options, word, value)) return false;
    } else {
      // What arrives here begins with "-", is no number and matched no option. The switches are
      // compared as whole words, so "--once=1" ends here as well.
      options.unknown = word;
      options.refusal = "unbekannte Option " + Quoted(word);
      return false;
    }
  }
  // The positional words can be judged only now, since options may stand before, between and after
  // them.
  return CheckWords(options);
}

std::string ShortUsageText() {
  return "Aufruf: fegaus [--once] [--dry-run] [TAGE] [VERZEICHNIS]\n"
         "Das erste Wort ist das Alter in Tagen, das zweite das Verzeichnis.\n"
         "fegaus --help zeigt, wie das Programm aufgerufen wird.\n";
}

// Defaults, ranges and the 64 threads for slow file systems are plain text here, so a change to
// the constants or the parsers does not reach them by itself. The doubled backslashes in the
// example come out as single ones, which lets the command be pasted into a shell over several
// lines.
std::string UsageText() {
  return "Aufruf: fegaus [OPTIONEN] [TAGE] [VERZEICHNIS]\n"
         "\n"
         "Löscht im VERZEICHNIS alle Dateien und Unterverzeichnisse, die älter als\n"
         "TAGE Tage sind (Datum der letzten Änderung vor heute minus TAGE), zeigt\n"
         "jeden gelöschten Eintrag an und wiederholt das einmal in jeder Stunde.\n"
         "Unterverzeichnisse werden nur betreten, wenn sie selbst alt sind; das\n"
         "VERZEICHNIS selbst wird nie gelöscht. Vor dem ersten Durchgang zählt das\n"
         "Programm eine Minute herunter: eine beliebige Taste bricht es ab.\n"
         "\n"
         "  TAGE          Alter in Tagen (Vorgabe: 30)\n"
         "  VERZEICHNIS   das aufzuräumende Verzeichnis (Vorgabe: die\n"
         "                Umgebungsvariable TMP, sonst TMPDIR)\n"
         "\n"
         "Optionen:\n"
         "  --once        ohne Countdown genau einen Durchgang, dann Ende\n"
         "                (für cron und systemd-Timer)\n"
         "  --dry-run     nur anzeigen, was gelöscht würde; nichts löschen\n"
         "  --quiet       nur die Zeilen der Einträge und Fehlermeldungen ausgeben\n"
         "                (ohne Kopf, Countdown-Zeilen und Bericht)\n"
         "  --exclude MUSTER\n"
         "                Einträge, deren Name auf das Muster passt (wie in der\n"
         "                Shell, \"*\" auch für einen Punkt am Anfang), weder zeigen,\n"
         "                löschen noch betreten; mehrfach möglich\n"
         "  --jobs ANZAHL\n"
         "                ein Durchgang auf ANZAHL Threads (0: einer je Prozessor;\n"
         "                auto: einer je Prozessor, auf Netz- und FUSE-Dateisystemen\n"
         "                64; Vorgabe: 1); Ausgabe und Ergebnis wie mit einem Thread\n"
         "  --age-by BUCHSTABEN\n"
         "                welche Zeiten vor dem Stichtag liegen müssen, damit ein\n"
         "                Eintrag alt ist: a Zugriff, c Statusänderung, m letzte\n"
         "                Änderung bei Dateien, A, C, M ebenso bei Verzeichnissen\n"
         "                (Vorgabe: mM; für /tmp schützt acmAM frisch Entpacktes)\n"
         "  --enter-hidden\n"
         "                versteckte Verzeichnisse (Name mit Punkt am Anfang)\n"
         "                betreten, leeren und löschen wie alle anderen\n"
         "                (Vorgabe: wie Dateien behandelt, nie betreten)\n"
         "  --delete-read-only\n"
         "                schreibgeschützte Einträge löschen, schreibgeschützte\n"
         "                Verzeichnisse betreten und löschen (Vorgabe: sie bleiben)\n"
         "  --help        diese Hilfe anzeigen (auch -h)\n"
         "  --version     Programmname und Version anzeigen\n"
         "  --            Ende der Optionen (ein VERZEICHNIS darf mit - beginnen)\n"
         "\n"
         "Beispiele:\n"
         "  fegaus --dry-run --once 14 /var/tmp/scratch\n"
         "\n"
         "  /tmp aufräumen (wie /etc/fegaus/tmp.conf; mit --dry-run erst ansehen):\n"
         "  fegaus --once --age-by acmAM --enter-hidden --delete-read-only \\\n"
         "         --exclude 'systemd-private-*' --exclude '.X*-lock' \\\n"
         "         --exclude .X11-unix --exclude .ICE-unix --exclude .XIM-unix \\\n"
         "         --exclude .font-unix --exclude .Test-unix 10 /tmp\n"
         "\n"
         "Ein TAGE, das keine Zahl von -32768 bis 32507 ist, ein drittes Wort und\n"
         "eine unbekannte Option werden abgewiesen (Exit-Code 2), ebenso --once,\n"
         "wenn nichts ein Verzeichnis nennt. Mit --once endet ein Lauf, dessen\n"
         "VERZEICHNIS nicht geöffnet werden kann oder abgewiesen wird (die Wurzel\n"
         "\"/\", /proc, /sys, /dev und ähnliche Dateisysteme des Kernels, /run,\n"
         "/dev/shm und alles andere darunter, ein symbolischer Link eines anderen\n"
         "Benutzers), mit Exit-Code 1, und ein Lauf, in dem das System eine\n"
         "Löschung verweigert hat (nicht nur Einträge, die nach Regel bleiben),\n"
         "mit Exit-Code 3.\n"
         "\n"
         "Ohne Terminal (Datei, Pipe, Journal) schreibt das Programm einfache Zeilen\n"
         "und vom Countdown nur die erste; im Journal trägt jede Zeile ihre Priorität;\n"
         "mit gesetzter Umgebungsvariable NO_COLOR schreibt es keine Farben.\n";
}

// Starting from a std::string makes each + join texts.
std::string VersionText() { return std::string("fegaus ") + FEGAUS_VERSION + "\n"; }

// ParseOptions knows these three switches and only sets their flags; here they are refused in the
// words used for an unknown option.
bool CheckRanksOptions(ProgramOptions& options) {
  // If several are set, the one named is the first in this order, not the first on the command
  // line.
  const char* refused = options.once               ? "--once"
                        : options.enter_hidden     ? "--enter-hidden"
                        : options.delete_read_only ? "--delete-read-only"
                                                   : nullptr;
  if (refused != nullptr) {
    options.unknown = refused;
    options.refusal = "unbekannte Option " + Quoted(refused);
    return false;
  }
  // Comes before the test of the words, so that "fegaus-mpi --help" works alone, but after the
  // refused switches, so that "--once --help" is still turned away.
  if (options.help || options.version) return true;
  // Every rank must name the same directory: none takes it from its
  // environment.
  if (options.words.size() < 2 || options.words[0].empty() || options.words[1].empty()) {
    // The size is tested first, which makes reading both words valid. No option is to blame, so
    // `unknown` stays as it is. A non-empty age was already checked by ParseOptions, and more than
    // two words cannot get this far.
    options.refusal = "TAGE und VERZEICHNIS fehlen";
    return false;
  }
  return true;
}

std::string RanksShortUsageText() {
  return "Aufruf: mpirun [-np N] fegaus-mpi [OPTIONEN] TAGE VERZEICHNIS\n"
         "fegaus-mpi --help zeigt, wie das Programm aufgerufen wird.\n";
}

// The list leaves out the three switches that CheckRanksOptions refuses; allowing one there calls
// for a line here. The text is otherwise independent of UsageText, so a change to a shared option
// has to be made in both.
std::string RanksUsageText() {
  return "Aufruf: mpirun [-np N] [--hostfile H] fegaus-mpi [OPTIONEN] TAGE VERZEICHNIS\n"
         "\n"
         "Ein Durchgang von fegaus --once auf mehreren Prozessen (Rängen) von MPI,\n"
         "etwa auf mehreren Rechnern, die dasselbe Dateisystem eingebunden haben:\n"
         "löscht im VERZEICHNIS alle Dateien und Unterverzeichnisse, die älter als\n"
         "TAGE Tage sind, und endet. Jeder Rang öffnet das VERZEICHNIS selbst;\n"
         "sieht ein Rang ein anderes (Dateisystem oder Inode) oder keines,\n"
         "wird nichts gelöscht. Ein Rang ohne Arbeit übernimmt alte\n"
         "Unterverzeichnisse von Rang 0 und öffnet sie Namen für Namen von seinem\n"
         "VERZEICHNIS aus, ohne einem Link zu folgen. Rang 0 schreibt alle Zeilen\n"
         "als einfache Zeilen, in der Reihenfolge von fegaus --once --jobs 1, und\n"
         "den Bericht; die anderen Ränge schreiben nur Fehler.\n"
         "\n"
         "Optionen (wie bei fegaus):\n"
         "  --dry-run     nur anzeigen, was gelöscht würde; nichts löschen\n"
         "  --quiet       nur die Zeilen der Einträge und Fehlermeldungen ausgeben\n"
         "  --exclude MUSTER\n"
         "                Einträge, deren Name auf das Muster passt, weder zeigen,\n"
         "                löschen noch betreten; mehrfach möglich\n"
         "  --jobs ANZAHL\n"
         "                Threads je Rang (0: einer je Prozessor; auto: nach dem\n"
         "                Dateisystem; Vorgabe: 1)\n"
         "  --age-by BUCHSTABEN\n"
         "                welche Zeiten vor dem Stichtag liegen müssen (a, c, m, A, C, M)\n"
         "  --help        diese Hilfe anzeigen (auch -h)\n"
         "  --version     Programmname und Version anzeigen\n"
         "\n"
         "Exit-Codes wie bei fegaus --once: 0, 1 (VERZEICHNIS nicht geöffnet,\n"
         "abgewiesen oder auf den Rängen verschieden; ein Fehler), 2 (Aufruf\n"
         "abgewiesen), 3 (das System hat eine Löschung verweigert).\n"
         "\n"
         "Beispiel:\n"
         "  mpirun -np 4 --hostfile clients fegaus-mpi --jobs 4 30 /scratch\n";
}

std::string RanksVersionText() { return std::string("fegaus-mpi ") + FEGAUS_VERSION + "\n"; }
