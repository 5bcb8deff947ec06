/*
 * Checks, on real files in temporary folders, how results are stored in a render bin and how the
 * file helpers beneath it behave. A test prepares a folder, calls Store and then compares the
 * files on disk, the returned result and the captured log. Three promises run through the cases:
 * an existing picture is not replaced, a refused result leaves no file behind, and nothing is
 * written through a link or into a folder that others control. Cases that need a second user run
 * only as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "FarmTestSupport/LinkSwapper.h"
#include "FarmTestSupport/OtherUser.h"
#include "FarmTestSupport/TestSupport.h"
#include "NetServer/RenderBin.h"
#include "NetServer/StoreFiles.h"
#include "StoreTestSupport.h"

namespace {

// A file that can't be opened gives the same empty array as an empty file, so compare with
// expected content that isn't empty, as the tests here do.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the missing parent folders and writes "old", the mark by which later checks see that a
// file was not overwritten. A failed assertion ends only this function, not the test that called
// it.
void Touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
}

// Every file below root, relative to it.
QStringList FilesBelow(const QString& root) {
    QStringList files;
    // Hidden files are included so that leftovers show up too. Linked folders are not entered,
    // because the iterator isn't told to follow symbolic links.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(root).relativeFilePath(it.next());
    // The iterator promises no order, and the callers compare whole lists.
    files.sort();
    return files;
}

}  // namespace

TEST(RenderBinTest, StoresUnderTheFirstFreeName) {
    struct Case {
        const char* name;
        QStringList existing;
        QString stored;
    };
    // The number goes before the last extension, so archive.tar.gz becomes archive.tar (2).gz, and
    // .hidden, with nothing before its dot, becomes " (2).hidden". Counting starts at 2 because
    // the plain name is the first. With only picture (2).png present, the plain name is free and
    // is taken.
    const Case cases[] = {
        {"picture.png", {}, "picture.png"},
        {"picture.png", {"picture.png"}, "picture (2).png"},
        {"picture.png", {"picture.png", "picture (2).png"}, "picture (3).png"},
        {"picture.png", {"picture (2).png"}, "picture.png"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
        {"image", {"image"}, "image (2)"},
        {".hidden", {".hidden"}, " (2).hidden"},
        {"frame_0001.png",
         {"frame_0001.png", "frame_0001 (2).png", "frame_0001 (3).png"},
         "frame_0001 (4).png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString bin = dir.filePath("bin");
        for (const QString& name : c.existing) Touch(bin + "/shot12/" + name);
        // Created after the existing files, so it can know the names in use only from the folder
        // itself.
        RenderBin renderBin(bin);
        QString stored;
        ASSERT_TRUE(renderBin.Store("shot12", c.name, "pixels", 6, &stored));
        EXPECT_EQ(stored, bin + "/shot12/" + c.stored);
        EXPECT_EQ(ReadAll(stored), QByteArray("pixels"));
        for (const QString& name : c.existing) EXPECT_EQ(ReadAll(bin + "/shot12/" + name), "old");
        EXPECT_EQ(renderBin.CurrentFolder(), bin + "/shot12");
    }
}

// A scene submitted again and again: each store goes on from the highest number known, files
// other programs put in between are skipped and kept, and a folder made anew starts afresh.
TEST(RenderBinTest, RepeatedStoresContinueNumberingAndNeverReplace) {
    QTemporaryDir dir;
    const QString bin = dir.filePath("bin");
    const QString shot = bin + "/shot";
    Touch(shot + "/frame.png");
    Touch(shot + "/frame (2).png");
    Touch(shot + "/frame (7).png");  // a gap below it is not filled
    Touch(shot + "/other (3).png");
    RenderBin renderBin(bin);
    QString stored;
    ASSERT_TRUE(renderBin.Store("shot", "frame.png", "8", 1, &stored));
    EXPECT_EQ(stored, shot + "/frame (8).png");
    // The plain name other.png is free, but this RenderBin has already stored into the folder, and
    // it goes on from 3 to 4. In the test above, a new RenderBin that finds just picture (2).png
    // takes the plain name.
    ASSERT_TRUE(renderBin.Store("shot", "other.png", "o4", 2, &stored));
    EXPECT_EQ(stored, shot + "/other (4).png");  // after its numbered copies
    ASSERT_TRUE(renderBin.Store("shot", "new.png", "n", 1, &stored));
    EXPECT_EQ(stored, shot + "/new.png");

    // The last number given out was 8, so 9 would be next. The store has to notice the file that
    // appeared meanwhile and move on to 10, leaving the other file's content alone.
    Touch(shot + "/frame (9).png");  // another program takes the next number
    ASSERT_TRUE(renderBin.Store("shot", "frame.png", "10", 2, &stored));
    EXPECT_EQ(stored, shot + "/frame (10).png");
    EXPECT_EQ(ReadAll(shot + "/frame (9).png"), "old");
    ASSERT_TRUE(renderBin.Store("shot", "frame.png", "11", 2, &stored));
    EXPECT_EQ(stored, shot + "/frame (11).png");

    // The numbers remembered up to 11 must not outlive the folder: in the new one the plain name
    // comes first and then 2.
    ASSERT_TRUE(RemoveFolder(shot));
    ASSERT_TRUE(renderBin.Store("shot", "frame.png", "n", 1, &stored));
    EXPECT_EQ(stored, shot + "/frame.png");
    ASSERT_TRUE(renderBin.Store("shot", "frame.png", "n2", 2, &stored));
    EXPECT_EQ(stored, shot + "/frame (2).png");
    EXPECT_EQ(FilesBelow(bin), (QStringList{"shot/frame (2).png", "shot/frame.png"}));
}

TEST(RenderBinTest, ParsesNumberedNames) {
    struct Case {
        const char* file;
        bool numbered;
        const char* name;
        int number;
    };
    // A name counts as numbered only if a space and a number of 2 or more in brackets stand right
    // before the last extension or at the end. So a (1).png is refused, as 1 stands for the plain
    // name, and so is a (3).tar.gz, where .tar lies between. In x (2) (3) only the last number is
    // taken off.
    const Case cases[] = {
        {"a (3).png", true, "a.png", 3},   {"archive.tar (2).gz", true, "archive.tar.gz", 2},
        {"image (12)", true, "image", 12}, {" (2).hidden", true, ".hidden", 2},
        {"x (2) (3)", true, "x (2)", 3},   {"a (1).png", false, "", 0},
        {"a (3).tar.gz", false, "", 0},    {"a(3).png", false, "", 0},
        {"a (x).png", false, "", 0},       {"plain.png", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QString name;
        int number = 0;
        ASSERT_EQ(RenderBin::ParseNumberedName(c.file, &name, &number), c.numbered);
        // For a name without a number only the return value is checked; the outputs have no
        // promised content.
        if (!c.numbered) continue;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(RenderBin::NumberedName(name, number), c.file);  // the inverse
    }
}

TEST(RenderBinTest, NumberedNamesAndHint) {
    EXPECT_EQ(RenderBin::NumberedName("a.png", 1), "a.png");
    EXPECT_EQ(RenderBin::NumberedName("a.png", 12), "a (12).png");
    EXPECT_EQ(RenderBin::NumberedName("a.b.c", 2), "a.b (2).c");

    QTemporaryDir dir;
    RenderBin renderBin(dir.filePath("bin"));
    // An empty sub-folder means the bin itself. The result pointer may be left out when the caller
    // doesn't need the final path.
    ASSERT_TRUE(renderBin.Store("", "x.png", "1", 1));
    EXPECT_EQ(renderBin.UniqueFileName("x.png"), "x (2).png");
    EXPECT_EQ(renderBin.UniqueFileName("y.png"), "y.png");
}

TEST(RenderBinTest, CreatesMissingFoldersAndFollowsPathChanges) {
    QTemporaryDir dir;
    // None of the three levels exists yet, so the first store has to make them all.
    const QString bin = dir.filePath("deep/missing/bin");
    RenderBin renderBin(bin);
    ASSERT_TRUE(renderBin.Store("", "root.png", "r", 1));
    ASSERT_TRUE(renderBin.Store("a b", "sub.png", "s", 1));
    EXPECT_EQ(FilesBelow(bin), (QStringList{"a b/sub.png", "root.png"}));

    const QString other = dir.filePath("other");
    renderBin.SetPath(other);
    EXPECT_EQ(renderBin.Path(), other);
    // The same sub-folder and name as before keep the plain name here, since the new bin has its
    // own files and its own numbering.
    ASSERT_TRUE(renderBin.Store("a b", "sub.png", "t", 1));
    EXPECT_EQ(FilesBelow(other), QStringList{"a b/sub.png"});
    EXPECT_EQ(FilesBelow(bin).size(), 2);  // earlier pictures stay where they are
}

TEST(RenderBinTest, RefusesNamesThatAreNotPlainAndWritesNothing) {
    struct Case {
        QString subFolder;
        QString fileName;
    };
    // One bad part, folder or file name, is enough for a refusal. The table covers dot names, both
    // kinds of slash, an empty file name, control characters and characters that change the
    // writing direction. The zero character is added as a QChar because a plain C string would end
    // there.
    const Case cases[] = {
        {"..", "escape.png"},
        {"shot", ".."},
        {"shot", "."},
        {"shot", ""},
        {".", "x.png"},
        {"../outside", "x.png"},
        {"shot", "../x.png"},
        {"shot", "a/b.png"},
        {"a\\b", "x.png"},
        {"shot", "x\\..\\y.png"},
        {"shot", "bell\a.png"},
        {"shot", "line\nbreak.png"},
        {"tab\t", "x.png"},
        {"shot", QString("del") + QChar(0x7f)},
        {"shot", QString("c1") + QChar(0x85) + ".png"},
        {"shot", QString("nul") + QChar(0) + ".png"},
        {"shot", QString("frame") + QChar(0x202e) + "gnp.exe"},
        {QString(QChar(0x2067)) + "shot", "x.png"},
        {"shot", QString("x") + QChar(0x200f) + ".png"},
        {"/etc", "passwd"},
    };
    CapturedLog log;
    QTemporaryDir dir;
    const QString bin = dir.filePath("bin");
    RenderBin renderBin(bin);
    for (const Case& c : cases) {
        SCOPED_TRACE((c.subFolder + " | " + c.fileName).toStdString());
        const FileResult result = renderBin.Store(c.subFolder, c.fileName, "x", 1);
        EXPECT_FALSE(result.ok);
    }
    // Searches the whole temporary folder and not just the bin. A name such as ../x.png that got
    // through would land beside the bin, and this would still find it.
    EXPECT_EQ(FilesBelow(dir.path()), QStringList());
    EXPECT_EQ(log.Count("LM_WARNING", "not a plain file or folder name"),
              static_cast<int>(std::size(cases)));
}

TEST(RenderBinTest, ARefusalNamesTheCharacterAndShowsItInsteadOfWritingIt) {
    CapturedLog log;
    QTemporaryDir dir;
    RenderBin renderBin(dir.filePath("bin"));
    // U+202E makes the text after it display from right to left, so this name would look like
    // frameexe.png although it ends in .exe. The log therefore has to spell the character out as
    // <U+202E>.
    const QString name = QString("frame") + QChar(0x202e) + "gnp.exe";
    EXPECT_FALSE(renderBin.Store("shot", name, "x", 1).ok);
    EXPECT_EQ(log.Count("LM_WARNING", "'frame<U+202E>gnp.exe' in folder 'shot'"), 1);
    EXPECT_EQ(log.Count("LM_WARNING", "holds U+202E (a bidirectional control character)"), 1);
    // The raw character must not reach the log, where it would turn round the rest of the line for
    // whoever reads it.
    EXPECT_FALSE(log.Text().contains(QChar(0x202e)));
    EXPECT_FALSE(renderBin.Store("shot", QString("a") + QChar(0) + "b.png", "x", 1).ok);
    EXPECT_EQ(log.Count("LM_WARNING", "holds U+0000 (a control character)"), 1);
}

// Measured before: a link where a sub-folder belongs was followed when it led to a folder
// inside the bin, and refused only after the check of where it led, so a link swapped in
// between was followed anyway.
TEST(RenderBinTest, ALinkWhereASubFolderBelongsIsNeverFollowed) {
    const struct {
        const char* name;
        const char* target;  // of the link at bin/shot, below the test's folder
    } cases[] = {
        {"to a folder outside the bin", "outside"},
        {"to another folder inside the bin", "bin/other"},
        {"to nothing", "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        QTemporaryDir dir;
        const QString bin = dir.filePath("bin");
        ASSERT_TRUE(QDir().mkpath(bin + "/other"));
        ASSERT_TRUE(QDir().mkpath(dir.filePath("outside")));
        // QFile::link takes the target first and the new link second. The target missing doesn't
        // exist, which makes that link a dangling one.
        ASSERT_TRUE(QFile::link(dir.filePath(c.target), bin + "/shot"));
        RenderBin renderBin(bin);
        EXPECT_FALSE(renderBin.Store("shot", "x.png", "x", 1).ok);
        EXPECT_EQ(FilesBelow(dir.filePath("outside")) + FilesBelow(bin + "/other"), QStringList())
            << "nothing written through the link";
        // Creating a file or folder through the dangling link would have brought its target into
        // being.
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("missing")));
        EXPECT_EQ(log.Count("LM_ERROR", "Result not copied: " + bin + "/shot is a symbolic link"),
                  1)
            << log.Text().toStdString();
        // The bin itself still takes results.
        EXPECT_TRUE(renderBin.Store("", "x.png", "x", 1).ok);
    }
}

TEST(RenderBinTest, UnwritableBinGivesErrorAndFailure) {
    CapturedLog log;
    QTemporaryDir dir;
    Touch(dir.filePath("file"));
    // A path that leads through a regular file fails for root as well, whereas a folder without
    // write permission would not stop root. The test therefore gives the same result for any user.
    RenderBin renderBin(dir.filePath("file/bin"));  // a file where a folder must be
    const FileResult result = renderBin.Store("shot", "x.png", "x", 1);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_EQ(log.Count("LM_ERROR", "Result not copied"), 1);
}

// Measured before: the server wrote into any bin folder, whoever owned it and whoever could
// write into it, so another user could swap a folder in it for a link under the server's
// writes.
TEST(RenderBinTest, ABinOfAnotherUserOrOpenToOthersGetsNothingAndEachResultFails) {
    // Write access for the group is accepted, write access for everybody is not, even with the
    // sticky bit: that bit protects existing entries but still lets anyone add new ones. The
    // needsRoot case gives a folder to another user, which only root can do.
    const struct {
        const char* name;
        bool needsRoot;
        uid_t owner;
        mode_t mode;
        bool stored;
        QStringList logged;  // in the LM_ERROR record besides the folder
    } cases[] = {
        {"own, 0700", false, ::geteuid(), 0700, true, {}},
        {"own, shared through its group (2770)", false, ::geteuid(), 02770, true, {}},
        {"own, anybody may write (0777)",
         false,
         ::geteuid(),
         0777,
         false,
         {"mode 0777", "may be written by others", "chmod o-w"}},
        {"own, sticky as /tmp (1777)", false, ::geteuid(), 01777, false, {"mode 1777"}},
        {"another user's",
         true,
         farmtest::kOtherUid,
         0755,
         false,
         {"belongs to", "uid 65534", "mode 0755"}},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !farmtest::RunningAsRoot()) continue;
        SCOPED_TRACE(c.name);
        CapturedLog log;
        QTemporaryDir dir;
        const QString bin = dir.filePath("bin");
        ASSERT_TRUE(farmtest::MakeFolderOf(c.owner, bin, c.mode));
        RenderBin renderBin(bin);
        // Two results go in, so that the counts below show the check and its log record being
        // repeated for the second one, not made once and remembered.
        for (const char* picture : {"a.png", "b.png"}) {
            const FileResult result = renderBin.Store("shot", picture, "x", 1);
            EXPECT_EQ(result.ok, c.stored) << result.error.toStdString();
        }
        if (c.stored) {
            EXPECT_EQ(FilesBelow(bin), (QStringList{"shot/a.png", "shot/b.png"}));
            // An empty search text matches any record, so this asks for no errors at all.
            EXPECT_EQ(log.Count("LM_ERROR", ""), 0) << log.Text().toStdString();
            continue;
        }
        // Folders are listed too, since even the sub-folder shot must not have been made in a
        // refused bin.
        EXPECT_EQ(QDir(bin).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList())
            << "nothing written through the bin";
        EXPECT_EQ(log.Count("LM_ERROR", "Result not copied: the folder " + bin), 2)
            << log.Text().toStdString();
        for (const QString& text : c.logged)
            EXPECT_EQ(log.Count("LM_ERROR", text), 2) << text.toStdString();
    }
}

// Measured before: with the bin at <root's sticky folder>/bp/bin, bp made by another user, the
// bin passed its check (it was the server's own), and once that user had put a link to a
// folder of root's in the place of the bin after the first result, the next results were
// created in root's folder.
TEST(RenderBinTest, ABinBelowAFolderOfAnotherUserIsRefusedWhenSetAndAtEachUse) {
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "needs root for another user's folder";
    CapturedLog log;
    QTemporaryDir dir;
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString shared = dir.filePath("tmp");  // as /tmp: root's, sticky, everybody writes
    ASSERT_TRUE(farmtest::MakeFolderOf(::geteuid(), shared, 01777));
    ASSERT_TRUE(farmtest::MakeFolderOf(farmtest::kOtherUid, shared + "/bp", 0755));
    const QString victim = dir.filePath("victim");
    ASSERT_TRUE(farmtest::MakeFolderOf(::geteuid(), victim, 0755));
    const QString bin = shared + "/bp/bin";

    // The constructor takes the path without refusing it; CheckPath is what reports the problem.
    // SetPath, tried on the second object, refuses at once and keeps the earlier path.
    RenderBin fromSettings(bin);
    EXPECT_FALSE(fromSettings.CheckPath().ok);
    EXPECT_EQ(log.Count("LM_ERROR", "Render bin " + bin + " not used"), 1)
        << log.Text().toStdString();
    RenderBin set(dir.filePath("elsewhere"));
    const FileResult refused = set.SetPath(bin);
    EXPECT_FALSE(refused.ok);
    // The message has to name the folder on the way that belongs to the other user, as that is the
    // one to be put right, not the bin below it.
    EXPECT_TRUE(refused.error.contains(shared + "/bp")) << refused.error.toStdString();
    EXPECT_EQ(set.Path(), dir.filePath("elsewhere")) << "the bin stays as it was";

    EXPECT_FALSE(fromSettings.Store("shot", "first.png", "1", 1).ok);
    // The other user puts a link to root's folder in the place of the bin.
    QFile::rename(bin, shared + "/bp/old");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(bin).constData()),
              0);
    // lchown changes the owner of the link itself. chown would follow it and give the victim
    // folder away, and the test would no longer show a folder of root's.
    ASSERT_EQ(
        ::lchown(QFile::encodeName(bin).constData(), farmtest::kOtherUid, farmtest::kOtherGid), 0);
    for (const char* picture : {"second.png", "third.png"})
        EXPECT_FALSE(fromSettings.Store("shot", picture, "2", 1).ok);
    EXPECT_EQ(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
    // One record for each of first, second and third. The record from CheckPath is worded
    // differently and isn't counted here.
    EXPECT_EQ(log.Count("LM_ERROR", "Result not copied: the folder " + shared + "/bp on the way"),
              3)
        << log.Text().toStdString();
}

// Measured before: with the bin root:<group> 0770 (a team shares it through its group), a member
// of the group who swapped a sub-folder and a link to a folder of root's in a loop while 100
// results arrived had 3 and 4 whole results and 8 to 18 temporary files created in root's
// folder.
TEST(RenderBinTest, AGroupMemberSwappingASubFolderAndALinkGetsNothingWrittenOutsideTheBin) {
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "needs root for another user";
    constexpr int kResults = 100;
    CapturedLog log;
    QTemporaryDir dir;
    // QTemporaryDir makes its folder accessible to its owner alone. The swapper acts with another
    // user's ids and has to pass through it to reach the bin.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString bin = dir.filePath("bin");
    ASSERT_TRUE(farmtest::MakeFolderOf(::geteuid(), bin, 0770));
    // With mode 0770 and this group, the other user may create and rename entries in the bin,
    // which is all the swapping needs.
    ASSERT_EQ(::chown(QFile::encodeName(bin).constData(), ::geteuid(), farmtest::kOtherGid), 0);
    const QString victim = dir.filePath("victim");
    ASSERT_TRUE(farmtest::MakeFolderOf(::geteuid(), victim, 0755));
    RenderBin renderBin(bin);
    // The group-shared bin itself is accepted, so a refusal in the loop comes from the swapped
    // sub-folder and not from the bin's owner or mode.
    ASSERT_TRUE(renderBin.CheckPath().ok);
    const QByteArray picture(64 * 1024, 'p');
    // The first result makes the sub-folder the other user then swaps with the link.
    ASSERT_TRUE(
        renderBin.Store("shot", "frame.png", picture.constData(), std::size_t(picture.size())));
    // Starts at 1 for the result stored before the swapping began.
    int stored = 1;
    {
        // Lives only for this block, so the swapper is gone before the folders are examined below.
        farmtest::LinkSwapper other(farmtest::kOtherUid, farmtest::kOtherGid, bin, "shot", victim);
        // Without this wait, the stores could all be over before the first swap, and the test
        // would pass without having tried anything.
        ASSERT_TRUE(farmtest::WaitUntil([&] { return QFileInfo(bin + "/shot.link").exists(); }))
            << "the other user is swapping";
        // Whether a single store succeeds depends on what stands at shot at that moment, so
        // neither outcome is an error. Only the number of successes is kept, to be compared with
        // the files found.
        for (int i = 0; i < kResults; ++i) {
            if (renderBin
                    .Store("shot", "frame.png", picture.constData(), std::size_t(picture.size()))
                    .ok)
                ++stored;
        }
    }
    // This must hold however the timing falls: not one entry, whole or temporary, may appear in
    // the folder the link leads to.
    EXPECT_EQ(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList())
        << stored << " of " << 1 + kResults << " stored";
    // Every result copied is in the bin, and what was refused left nothing behind there.
    QStringList pictures;
    for (const QString& entry : FilesBelow(bin)) {
        // A link left by the swapper is not a result and would spoil the count.
        if (!QFileInfo(bin + "/" + entry).isSymLink()) pictures << entry;
    }
    // All results share the name frame.png and each gets its own number, so successes and files
    // must match: if 60 of the 100 in the loop were stored, stored is 61 and 61 files must be
    // there. Fewer would mean a lost or replaced picture, more a refused one left behind.
    EXPECT_EQ(pictures.size(), stored) << pictures.join(", ").toStdString();
    // Checks that no temporary file, recognised by .tmp- in its name, was left behind by a refused
    // or broken-off write.
    for (const QString& file : pictures) EXPECT_FALSE(file.contains(".tmp-")) << file.toStdString();
    const bool refusedSome = stored < 1 + kResults;
    // A run in which no store met the link is possible and logs nothing, so an error record is
    // asked for only when something was refused.
    if (refusedSome) EXPECT_GE(log.Count("LM_ERROR", "Result not copied: "), 1);
}

TEST(RenderBinTest, DefaultFolderIsInThePicturesFolder) {
    EXPECT_TRUE(RenderBin::DefaultFolder().endsWith("/RenderBin"));
    RenderBin configured(QStringLiteral("/srv/bin"));
    EXPECT_EQ(configured.Path(), "/srv/bin");
    // The braces matter: with round brackets this line would declare a function instead of
    // creating a RenderBin.
    RenderBin fallback{QString()};
    EXPECT_EQ(fallback.Path(), RenderBin::DefaultFolder());
}

TEST(StoreFilesTest, SafeFileNames) {
    // Only the exact names . and .. are refused, so ..x passes. The control and direction
    // characters are mostly taken from the ends of their ranges, such as U+001F, U+009F, U+202A
    // with U+202E, and U+2066 with U+2069, where a wrong bound would show.
    const std::pair<QString, bool> cases[] = {
        {"frame_0001.png", true},
        {"a b (2).png", true},
        {"ü.png", true},
        {"..x", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"a\nb", false},
        {QString(QChar(0x1f)), false},
        {QString(QChar(0x9f)), false},
        {QString("a") + QChar(0) + "b", false},
        {QString(QChar(0x061c)), false},
        {QString(QChar(0x200e)), false},
        {QString("x") + QChar(0x202a), false},
        {QString("x") + QChar(0x202e), false},
        {QString("x") + QChar(0x2066), false},
        {QString("x") + QChar(0x2069), false},
        {QString("\u05e9\u05dc\u05d5\u05dd.png"), true},  // right-to-left letters are plain
        {QString("a") + QChar(0x200d) + "b", true},       // a joiner, not a direction
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSafeFileName(c.first), c.second) << c.first.toStdString();
    }
}

TEST(StoreFilesTest, RemoveFolderNeverFollowsLinks) {
    QTemporaryDir dir;
    const QString outside = dir.filePath("outside");
    Touch(outside + "/keep.txt");
    const QString doomed = dir.filePath("doomed");
    Touch(doomed + "/a/b/file.dat");
    Touch(doomed + "/.hidden");
    // One link to a folder and one to a file, at different depths. Removing the tree has to delete
    // the links themselves; entering the first or following the second would destroy keep.txt.
    ASSERT_TRUE(QFile::link(outside, doomed + "/a/link-to-folder"));
    ASSERT_TRUE(QFile::link(outside + "/keep.txt", doomed + "/link-to-file"));

    EXPECT_TRUE(RemoveFolder(doomed));
    EXPECT_FALSE(QFileInfo::exists(doomed));
    EXPECT_EQ(ReadAll(outside + "/keep.txt"), QByteArray("old"));

    // A folder that doesn't exist counts as removed, so a caller needn't check for it first.
    EXPECT_TRUE(RemoveFolder(dir.filePath("never-existed")));
    ASSERT_TRUE(QFile::link(outside, dir.filePath("linked")));
    EXPECT_FALSE(RemoveFolder(dir.filePath("linked")));  // a link is not a folder to empty
    EXPECT_EQ(ReadAll(outside + "/keep.txt"), QByteArray("old"));
}

TEST(StoreFilesTest, ReadWholeFileForms) {
    QTemporaryDir dir;
    const QString path = dir.filePath("data.dat");
    ASSERT_TRUE(WriteWholeFile(path, "0123456789", 10));
    QByteArray all;
    EXPECT_EQ(ReadWholeFile(path, &all), 10u);
    EXPECT_EQ(all, QByteArray("0123456789"));
    // Without a buffer the call gives the size of the file, so a caller can ask first and then
    // provide the room.
    EXPECT_EQ(ReadWholeFile(path, nullptr, 0), 10u);
    char small[4];
    // With a buffer smaller than the file, the return value is the number of bytes copied, 4 here,
    // and not the file's size of 10.
    EXPECT_EQ(ReadWholeFile(path, small, sizeof small), 4u);  // never past the buffer
    EXPECT_EQ(QByteArray(small, 4), QByteArray("0123"));
    // The array still holds the ten digits from the first read. A failed read has to empty it, so
    // that old content isn't taken for the file's.
    EXPECT_EQ(ReadWholeFile(dir.filePath("missing"), &all), 0u);
    EXPECT_TRUE(all.isEmpty());
    EXPECT_EQ(ReadWholeFile(dir.filePath("missing"), nullptr, 0), 0u);
}
