// Queue documents rebuilt after each change of a queue: every change of a job's written
// values shows in the next build, and a job that left a queue leaves its document, however
// often the documents were built before.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>

#include "FakeJobServer.h"
#include "NetServer/ServerQueue.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// The Job element of the task in the document, empty when it has none.
QString JobElement(const QByteArray& document, const fhnr::Uuid& task) {
    const QString text = QString::fromUtf8(document);
    const int at = text.indexOf(QStringLiteral("<TaskID value=\"%1\"/>").arg(task.toString()));
    if (at < 0) return QString();
    const int begin = text.lastIndexOf(QStringLiteral("<Job>"), at);
    const int end = text.indexOf(QStringLiteral("</Job>"), at);
    return text.mid(begin, end - begin);
}

QString ValueOf(const QString& element, const QString& name) {
    const QRegularExpression value(QStringLiteral("<%1 value=\"([^\"]*)\"/>").arg(name));
    const QRegularExpressionMatch match = value.match(element);
    return match.hasMatch() ? match.captured(1) : QString();
}

class QueueDocumentRebuild : public ::testing::Test {
protected:
    QueueDocumentRebuild() : server(dir.path()), queue(&server) {
        KeepAceInitialised();
        server.saveQueues = false;  // only the built texts are looked at
        for (fhnr::Uuid* task : {&a, &b, &c}) {
            *task = fhnr::Uuid::createUuid();
            server.AddTask(session, *task);
            queue.ExecuteTask(session, *task, true, QStringLiteral("tesrender"));
        }
    }
    QTemporaryDir dir;
    FakeJobServer server;
    ServerQueue queue;
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    fhnr::Uuid a, b, c;
};

TEST_F(QueueDocumentRebuild, EachChangeShowsInTheNextBuild) {
    struct Step {
        const char* what;
        std::function<void()> change;
        fhnr::Uuid* task;
        const char* activeStatus;     // nullptr: not in the active document
        const char* completedStatus;  // nullptr: not in the completed document
        const char* type;
    };
    const std::vector<Step> steps = {
        {"queued paused", [] {}, &a, "Paused", nullptr, "snapshot"},
        {"resumed", [&] { queue.PauseTask(a, false); }, &a, "Pending", nullptr, "snapshot"},
        {"paused again", [&] { queue.PauseTask(a, true); }, &a, "Paused", nullptr, "snapshot"},
        {"task type changed", [&] { server.AddTask(session, a, "scene", "exr"); }, &a, "Paused",
         nullptr, "exr"},
        {"cancelled while waiting", [&] { queue.CancelTask(session, b); }, &b, nullptr,
         "Cancelled", "snapshot"},
        {"destroyed while waiting", [&] { queue.DestroyTask(session, c); }, &c, nullptr, nullptr,
         nullptr},
        {"destroyed when finished", [&] { queue.DestroyTask(session, b); }, &b, nullptr, nullptr,
         nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A build before the change, so a rebuild has something it could wrongly reuse.
        queue.BuildActiveDocument();
        queue.BuildCompletedDocument();
        step.change();
        const QString active = JobElement(queue.BuildActiveDocument(), *step.task);
        const QString completed = JobElement(queue.BuildCompletedDocument(), *step.task);
        EXPECT_EQ(ValueOf(active, QStringLiteral("Status")),
                  step.activeStatus ? QString::fromLatin1(step.activeStatus) : QString());
        EXPECT_EQ(ValueOf(completed, QStringLiteral("Status")),
                  step.completedStatus ? QString::fromLatin1(step.completedStatus) : QString());
        const QString& present = active.isEmpty() ? completed : active;
        EXPECT_EQ(ValueOf(present, QStringLiteral("Type")),
                  step.type ? QString::fromLatin1(step.type) : QString());
    }
}

TEST_F(QueueDocumentRebuild, OrderFollowsASwapAndEverySessionStandsBeforeItsFirstJob) {
    const fhnr::Uuid other = fhnr::Uuid::createUuid(), late = fhnr::Uuid::createUuid();
    server.AddTask(other, late, QStringLiteral("second scene"));
    queue.ExecuteTask(other, late, true, QStringLiteral("tesrender"));
    queue.BuildActiveDocument();
    ASSERT_TRUE(queue.SwapTasks(a, late));

    const QString text = QString::fromUtf8(queue.BuildActiveDocument());
    const auto position = [&](const fhnr::Uuid& id, const char* element) {
        return text.indexOf(QStringLiteral("<%1 value=\"%2\"/>")
                                .arg(QLatin1String(element), id.toString()));
    };
    // Places exchanged: late, b, c, a. Each session's element comes before its first job.
    EXPECT_LT(position(other, "SessionID"), position(late, "TaskID"));
    EXPECT_LT(position(late, "TaskID"), position(session, "SessionID"));
    EXPECT_LT(position(session, "SessionID"), position(b, "TaskID"));
    EXPECT_LT(position(b, "TaskID"), position(c, "TaskID"));
    EXPECT_LT(position(c, "TaskID"), position(a, "TaskID"));
    EXPECT_EQ(text.count(QStringLiteral("<Session>")), 2);
}

}  // namespace
