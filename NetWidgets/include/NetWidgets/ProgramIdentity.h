// Process-wide identity of a desktop program: organisation and application names for its
// settings, executable name, current language and program folder, and the language table
// from which the language choices of the console and the agent are built.
//
// The values are static and exist before main() runs. TranslationLoader::Load is the only
// writer of the application name and the language code; SetExecutableName of the
// executable name. Reads and writes are guarded, so any thread may read them.
#pragma once

#include <QString>
#include <QStringList>

namespace fhnr {

// Root of the per-language folders, appended directly to ProgramFolder():
// <program folder>/NetData/language/<code>/uidata and .../<code>/help.
extern const QString LANGUAGE_FOLDER;
// Code of the first language row; used when the chosen language has no folder.
extern const QString DEFAULT_LANGUAGE_CODE;

// The language table: three parallel lists, row i of each belonging together.
// LANGUAGE_NAMES: values of the "Language" setting; LANGUAGE_DISPLAY: texts of the language
// choices; LANGUAGE_DIRS: language codes, also the folder names under LANGUAGE_FOLDER.
extern const QStringList LANGUAGE_NAMES;
extern const QStringList LANGUAGE_DISPLAY;
extern const QStringList LANGUAGE_DIRS;

// Always "Fernhollows".
QString OrganisationName();
// The name stored by the last TranslationLoader::Load; empty before.
QString ApplicationName();
// The executable file name set by SetExecutableName; empty until then.
QString ExecutableName();
void SetExecutableName(const QString& executableName);
// The language code the last TranslationLoader::Load settled on; "en_UK" before.
QString CurrentLanguageCode();
// Folder of the running executable, native separators, no trailing separator.
QString ProgramFolder();

namespace detail {
// Writers used by TranslationLoader only.
void SetApplicationName(const QString& applicationName);
void SetCurrentLanguageCode(const QString& code);
}  // namespace detail

}  // namespace fhnr
