// Identity values and the language table. The values live in function-local statics so
// that they are usable from other static initialisers and from any thread.
#include "NetWidgets/ProgramIdentity.h"

#include <QDir>
#include <QMutex>
#include <QMutexLocker>

#include "NetUtils/Folders.h"

namespace fhnr {

// Appended directly to the program folder, hence the leading slash; the closing slash lets a
// language code follow.
const QString LANGUAGE_FOLDER = QStringLiteral("/NetData/language/");
const QString DEFAULT_LANGUAGE_CODE = QStringLiteral("en_UK");

// This list, LANGUAGE_DISPLAY and LANGUAGE_DIRS are parallel: one index means the same language in
// all three. Index 8, for example, gives chinese_simplified, its display text and zh_CN. A
// language must be added, removed or moved in all three at once.
const QStringList LANGUAGE_NAMES = {
    QStringLiteral("english_uk"),
    QStringLiteral("english_us"),
    QStringLiteral("french"),
    QStringLiteral("german"),
    QStringLiteral("italian"),
    QStringLiteral("japanese"),
    QStringLiteral("polish"),
    QStringLiteral("russian"),
    QStringLiteral("chinese_simplified"),
    QStringLiteral("chinese_traditional"),
    QStringLiteral("spanish"),
    QStringLiteral("korean"),
    QStringLiteral("portuguese"),
};

// Stored character for character as the language choices show them, including the
// full-width closing parentheses of the Chinese rows and the Latin "P" of the Russian row.
const QStringList LANGUAGE_DISPLAY = {
    QStringLiteral("English (UK)"),
    QStringLiteral("English (US)"),
    QStringLiteral("French (Fran\u00e7aise)"),
    QStringLiteral("German (Deutsch)"),
    QStringLiteral("Italian (Italiano)"),
    QStringLiteral("Japanese (\u65e5\u672c\u8a9e)"),
    QStringLiteral("Polish (Polski)"),
    QStringLiteral("Russian (P\u0443\u0441\u0441\u043a\u0438\u0439)"),
    QStringLiteral("Simplied Chinese (\u7b80\u4f53\u4e2d\u6587\uff09"),
    QStringLiteral("Traditional Chinese (\u7e41\u9ad4\u4e2d\u6587\uff09"),
    QStringLiteral("Spanish (Espa\u00f1ol)"),
    QStringLiteral("Korean (\uc870\uc120\uc5b4)"),
    QStringLiteral("Portuguese (Portugu\u00eas )"),
};

// These codes serve as folder names under LANGUAGE_FOLDER and also end the help file names, so
// they must match the installed files.
const QStringList LANGUAGE_DIRS = {
    QStringLiteral("en_UK"), QStringLiteral("en_US"), QStringLiteral("fr"), QStringLiteral("de"),
    QStringLiteral("it"),    QStringLiteral("ja"),    QStringLiteral("pl"), QStringLiteral("ru"),
    QStringLiteral("zh_CN"), QStringLiteral("zh_TW"), QStringLiteral("es"), QStringLiteral("ko"),
    QStringLiteral("pt"),
};

namespace {

// The mutex guards the three strings; the accessors below hold it for every read and write.
struct IdentityState {
    QMutex mutex;
    QString applicationName;
    QString executableName;
    // Spelled out here because DEFAULT_LANGUAGE_CODE may not be constructed yet when another
    // static initialiser makes the first call to State().
    QString languageCode = QStringLiteral("en_UK");
};

// Built on the first call; C++ makes that initialisation happen once even when threads race for
// it.
IdentityState& State() {
    static IdentityState state;
    return state;
}

}  // namespace

QString OrganisationName() {
    return QString::fromLatin1(kOrganisationName);
}

QString ApplicationName() {
    QMutexLocker lock(&State().mutex);
    // The returned copy is made before the lock is released, so a concurrent setter cannot change
    // it halfway.
    return State().applicationName;
}

QString ExecutableName() {
    QMutexLocker lock(&State().mutex);
    return State().executableName;
}

void SetExecutableName(const QString& executableName) {
    QMutexLocker lock(&State().mutex);
    State().executableName = executableName;
}

QString CurrentLanguageCode() {
    QMutexLocker lock(&State().mutex);
    return State().languageCode;
}

QString ProgramFolder() {
    return QDir::toNativeSeparators(ExecutableFolder());
}

namespace detail {

void SetApplicationName(const QString& applicationName) {
    QMutexLocker lock(&State().mutex);
    State().applicationName = applicationName;
}

// Stores the code as given, without checking it against LANGUAGE_DIRS.
void SetCurrentLanguageCode(const QString& code) {
    QMutexLocker lock(&State().mutex);
    State().languageCode = code;
}

}  // namespace detail
}  // namespace fhnr
