#include "purge/options.h"

bool ParseOptions(int argc, const char* const* argv, ProgramOptions& options) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (options_ended || word.rfind("--", 0) != 0) {
      options.words.push_back(word);
    } else if (word == "--") {
      options_ended = true;
    } else if (word == "--help") {
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else if (word == "--once") {
      options.once = true;
    } else if (word == "--dry-run") {
      options.dry_run = true;
    } else if (word == "--quiet") {
      options.quiet = true;
    } else if (word == "--exclude" && i + 1 < argc) {
      options.excluded.push_back(argv[++i]);
    } else if (word.rfind("--exclude=", 0) == 0) {
      options.excluded.push_back(word.substr(10));
    } else {
      options.unknown = word;
      return false;
    }
  }
  return true;
}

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
         "  --help        diese Hilfe anzeigen\n"
         "  --version     Programmname und Version anzeigen\n"
         "  --            Ende der Optionen (ein VERZEICHNIS darf mit -- beginnen)\n"
         "\n"
         "Beispiel:\n"
         "  fegaus --dry-run --once 14 /var/tmp/scratch\n"
         "  fegaus --once --quiet --exclude 'systemd-private-*' 10 /tmp\n"
         "\n"
         "Ohne Terminal (Datei, Pipe, Journal) schreibt das Programm einfache Zeilen;\n"
         "mit gesetzter Umgebungsvariable NO_COLOR schreibt es keine Farben.\n";
}

std::string VersionText() { return std::string("fegaus ") + FEGAUS_VERSION + "\n"; }
