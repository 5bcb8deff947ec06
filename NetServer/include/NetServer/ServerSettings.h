// ServerSettings: the server's settings document "Server_Settings.fhx" in its working folder
// (TCP port, render-bin folder, user-interface language, optional administration hosts).
//
// One process-wide instance (Instance()); the desktop server, the service and the console load
// it from the same working folder, so the file is also how the console hands a new port or
// language to the server. Setters only change the object; nothing is written until Save.
//
// Several programs write the file while each of them runs (the console's Preferences while a
// server runs, the server at a "SetRenderBinPath " command and at its stop), so Save writes
// only what this program changed and keeps what the others wrote:
//   - Save reads the file again and writes it with the values this program set since its Load
//     or its last successful Save; every other value is taken from the file as it is now.
//     Programs that save take an advisory lock around that read and write: the lock file
//     "Server_Settings.fhx.lock" beside the document (mode 0600, see FileLock), which no
//     other local user can open. The wait for it (at most 2 s, then the save goes on without
//     it and says so) holds no lock of this object.
//   - "Later" is decided by the order in which changes reach the file. A change of this program
//     is dated by the first Save after it; callers save right after a change (the desktop
//     server after taking --port, the "SetRenderBinPath " command, the console's OK). When
//     that Save cannot write, the change stays pending and the next Save writes it unless the
//     file's value differs from what that first Save found there: then the file changed after
//     this program did, its value is kept and the dropped change is logged.
//   - A file removed since this program last read or wrote it stays removed unless this
//     program has a change of its own to write (then it is written again with this program's
//     values); either way a line is logged. A file that exists but cannot be read, or a folder
//     in its place, is not written at all (logged, Save fails), so it is never replaced by
//     values loaded earlier.
//   - Save writes nothing when the file already holds what it would write.
//   - The file is for its owner only (mode 0600), whatever program writes it and whatever its
//     umask: a Save that writes gives it that mode, and a Save that finds the file holding
//     what it would write takes away what group and others may do with it.
// Save never changes the values in the object: a running server keeps what it loaded and set.
//
// The server loads it from its opened working folder (Load with a FolderHandle): from then on
// the document, its lock file and the documents set aside are read, written and renamed below
// that folder's descriptor, so whatever is put at the folder's name later changes nothing, and
// a link where the document belongs is set aside like any other file that is no document,
// never followed. Load with a path (the console) opens the folder by its path at every Load and
// Save, and then works below it the same way.
//
// Writes are atomic. A document that does not parse, holds no "ServerSettings" element, or is
// no regular file of at most 1 MiB is set aside as "<name>.corrupt-<time>" and logged, so Save
// never overwrites it (Save then writes this program's values). Ports outside 1..65535 and a
// relative render-bin folder are refused (logged) and the previous value stays.
// Thread-safe: the values sit behind a leaf lock of their own; Loads and Saves run one at a
// time.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <array>
#include <optional>
#include <vector>

#include "NetUtils/AtomicWrite.h"
#include "NetUtils/FolderHandle.h"

class QDomDocument;

class ServerSettings {
public:
    static constexpr quint16 kDefaultPort = 5125;
    static const char kFileName[];    // "Server_Settings.fhx"
    static const char kLockSuffix[];  // ".lock": the lock file is the document's name and this

    // The process-wide settings, created with the defaults on the first call, never deleted.
    static ServerSettings* Instance();

    // A separate object with the defaults (tools and tests; the server uses Instance()).
    ServerSettings();
    ServerSettings(const ServerSettings&) = delete;
    ServerSettings& operator=(const ServerSettings&) = delete;

    // Remembers the folder as the settings folder; when it exists, the file path becomes
    // folder/Server_Settings.fhx and the document is read, otherwise the file path is empty.
    // A missing file keeps the values; an unreadable or unparsable one keeps them too and is
    // logged (LM_ERROR). Forgets the changes not saved yet: the file's values are the base the
    // next Save writes changes onto.
    void Load(const QString& folder);
    // The same for the server's opened working folder, which Save then keeps writing into.
    void Load(const FolderHandle& folder);
    // Writes this program's changes into the file (see above). True when the file holds them,
    // when there was nothing to write (no change and the file already up to date, or a removed
    // file with no change of this program), and when there is nothing to write to (no Load, or
    // its folder did not exist). False, with LastError() and an LM_ERROR record, when the
    // folder is gone, the file cannot be read or the write failed; the previous file is then
    // intact and the changes stay pending.
    bool Save();
    QString LastError() const;

    // The document text of the object's values; FromXml takes the values of a parsed document
    // as Load does (see the .cpp).
    QString ToXml() const;
    void FromXml(const QDomDocument& document);

    quint16 Port() const;
    // Refuses 0 (returns false, keeps the port).
    bool SetPort(quint16 port);
    QString RenderBinFolder() const;
    void SetRenderBinFolder(const QString& folder);
    QString Language() const;
    void SetLanguage(const QString& language);
    // Hosts besides loopback that may stop the server or change its render bin and agent
    // command line: the optional "AdminHosts" element, addresses joined by ",".
    QString AdminHosts() const;
    QStringList AdminHostList() const;
    void SetAdminHosts(const QString& hosts);
    QString SettingsFolder() const;
    QString FilePath() const;

    // The problems Load and Save reported while no server log existed (they went to the Qt
    // message handler then) are written into the server log now, once. The shells call it
    // right after they start the server log; without one it does nothing.
    void ReportHeldToServerLog();

    // A port given as text (option, settings value, dialog field): true with *port set when the
    // text is a decimal number in 1..65535.
    static bool ParsePort(const QString& text, quint16* port);

private:
    // The document's values, in the order they are written.
    enum Field { kPort, kRenderBinFolder, kLanguage, kAdminHosts, kFieldCount };
    using Values = std::array<QString, kFieldCount>;
    // What a file holds for each value; nullopt where it has none (no file, no element, or a
    // value that was refused).
    using FileValues = std::array<std::optional<QString>, kFieldCount>;

    // A value this program set and has not written yet.
    struct Change {
        bool pending = false;
        // A Save has dated the change; atOffer is what the file held for the value then.
        bool offered = false;
        std::optional<QString> atOffer;
        unsigned generation = 0;  // counts the setter's calls, so a Save clears only what it wrote
    };

    // The settings file as it is on disk now.
    struct FileSnapshot {
        enum class State { Missing, Read, SetAside, Unreadable };
        State state = State::Missing;
        QByteArray bytes;   // the text, when Read
        FileValues values;  // when Read
        QStringList errors;
    };

    // What one Save writes and which changes it takes along.
    struct SavePlan {
        bool write = false;
        QByteArray text;
        std::array<bool, kFieldCount> written{};
        std::array<unsigned, kFieldCount> generations{};
        QStringList warnings;
    };

    struct HeldReport {
        unsigned level;
        QString message;
    };
    // To the server log, or, before it exists, to the Qt message handler and the held list.
    void Report(unsigned level, const QString& message);

    // Load's work once the folder is chosen (folder not open: it does not exist).
    void LoadFrom(const QString& folderPath, const FolderHandle& folder, bool keepFolder);
    // The settings folder opened for a Load or Save: the server's handle, or the folder of
    // the path form opened now.
    FileResult OpenSettingsFolder(FolderHandle* out) const;
    FileSnapshot ReadFile(const FolderHandle& folder);
    // The document's values, each checked; a refused one is nullopt and reported.
    FileValues ValuesOf(const QDomDocument& document);
    std::optional<QString> Checked(Field field, const QString& text);
    // Takes the values the file holds into the object (Load, FromXml).
    void TakeValues(const FileValues& values);
    // Decides, under m_lock, what Save writes over the file and dates this program's changes.
    SavePlan PlanSave(const FileSnapshot& file);
    // After a Save: the changes it wrote (and that were not set again since) are no longer
    // pending.
    void FinishSave(const SavePlan& plan, bool fileOnDisk);
    // Save's read, merge and write, with m_saveLock held (and the file lock, when it was had).
    bool SaveLocked(const FolderHandle& folder);
    bool SaveFailed(const QString& why);
    // Narrows the document's mode to 0600 (a Save that wrote nothing); logs when it cannot.
    void KeepForOwnerOnly(const FolderHandle& folder);
    void SetValue(Field field, const QString& value);
    QString Value(Field field) const;
    static QString DocumentText(const Values& values);

    mutable QMutex m_lock;  // leaf lock: nothing else is taken while it is held
    // One Load or Save at a time; taken after the file lock and before m_lock, never inside it.
    QMutex m_saveLock;
    QString m_filePath;
    QString m_settingsFolder;
    FolderHandle m_folder;  // the server's working folder (Load with a handle), else not open
    Values m_values;
    std::array<Change, kFieldCount> m_changes;
    // The file was on disk when this program last read or wrote it: a file missing now was
    // removed by someone else.
    bool m_fileSeen = false;
    QString m_lastError;
    std::vector<HeldReport> m_heldReports;
};
