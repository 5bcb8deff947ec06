// The folders the platform layers make below the user's home (the single-instance lock's state
// folders, the service registry) are for that user alone, as the XDG rules ask for folders a
// program makes, whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <functional>

#include "Platform/ServiceManager.h"
#include "Platform/SingleInstanceLock.h"

using namespace platform;

namespace {

mode_t ModeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return mode_t(-1);
    return info.st_mode & 07777;
}

// Sets an environment variable (or unsets it, for a null value) for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_before(qgetenv(name)) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnv() {
        if (m_had)
            qputenv(m_name, m_before);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_before;
};

}  // namespace

// Measured before: the lock made ~/.local, ~/.local/state and ~/.local/state/Fernhollows, and
// the console made ~/.config, ~/.config/Fernhollows and its services folder, all 0755.
TEST(MadeFolders, FoldersMadeBelowTheHomeAreForItsUserOnly) {
    const struct {
        const char* name;
        std::function<bool(const QString& home)> make;  // false: not made on this machine
        QStringList folders;                            // below the home
    } cases[] = {
        {"single-instance lock",
         [](const QString& home) {
             QString problem;
             const QString path = SingleInstanceLock::LockFilePath(QStringLiteral("n"), &problem);
             // A system that gives this user a private runtime folder keeps the lock there.
             return path.startsWith(home);
         },
         {".local", ".local/state", ".local/state/Fernhollows", ".local/state/Fernhollows/locks"}},
        {"service registry",
         [](const QString&) { return ServiceManager().CanManageServices(); },
         {".config", ".config/Fernhollows", ".config/Fernhollows/services"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const ScopedEnv homeVariable("HOME", QFile::encodeName(home.path()));
        const ScopedEnv state("XDG_STATE_HOME", QByteArray());
        const ScopedEnv config("XDG_CONFIG_HOME", QByteArray());
        const ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(home.filePath("missing")));
        const mode_t umask = ::umask(022);
        const bool made = c.make(home.path());
        ::umask(umask);
        if (!made) continue;
        for (const QString& folder : c.folders)
            EXPECT_EQ(ModeOf(home.filePath(folder)), 0700u) << folder.toStdString();
    }
}
