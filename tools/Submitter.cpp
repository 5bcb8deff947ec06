/*
 * Carries one submission from the scene folder to an exit code: Run() checks the scene and output
 * folder, connects, lets Submit() send the session and its tasks, and lets Follow() wait for them
 * and save the results. The server's callbacks neither print nor fetch; they record news in tasks_
 * under mutex_, queue the task's position in changedTasks_ and wake cv_. Follow() drains that
 * queue and gives up the mutex around its calls to the server. Nothing resets the tasks or the
 * lost and interrupted flags, so an object serves one Run().
 */
#include "tools/Submitter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSysInfo>
#include <chrono>

namespace farmsubmit {

namespace {

using Clock = std::chrono::steady_clock;

// *ok tells whether the file could be opened, which separates an unreadable file from an empty
// one: both return no bytes.
QByteArray ReadFile(const QString& path, bool* ok) {
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    return *ok ? file.readAll() : QByteArray();
}

// The owner in the user@domain:computer form the task lists split into their User and
// Computer columns (the domain is empty where the system has none).
QString DefaultOwner() {
    // LOGNAME counts only where USER is not set at all; a USER that is set but empty leads to the
    // fixed name below.
    QString user = qEnvironmentVariable("USER", qEnvironmentVariable("LOGNAME"));
    if (user.isEmpty()) user = QStringLiteral("farmsubmit");
    // The three-argument arg() replaces all markers in one pass, so a "%2" inside a user name
    // stays as it is. USER=Render on host Node1 without a domain gives "render@:node1".
    return QStringLiteral("%1@%2:%3")
        .arg(user, qEnvironmentVariable("USERDOMAIN"), QSysInfo::machineHostName())
        .toLower();
}

}  // namespace

QString ConnectionErrorText(int error) {
    switch (error) {
        case fhnr::Connection::ConnectFailed:
            return QStringLiteral("nothing answers there: the host cannot be reached");
        case fhnr::Connection::ConnectionRefused:
            return QStringLiteral("nothing answers there: no server runs on that port");
        case fhnr::Connection::IncompatibleVersion:
            return QStringLiteral("the server refused the connection: incompatible protocol version");
        case fhnr::Connection::TimedOut:
            return QStringLiteral("the server did not answer the connection in time");
        case fhnr::Connection::HostNotFound:
            return QStringLiteral("the host name is not known");
        case fhnr::Connection::AddressNotSupported:
            return QStringLiteral("IPv6 addresses are not supported: the server listens on IPv4");
        default:
            return QStringLiteral("connection error %1").arg(error);
    }
}

// Follow() prints the code in hexadecimal beside this text, so a code that falls to the default
// can still be told apart.
QString TaskErrorText(unsigned code) {
    switch (code) {
        case 0:
            return QStringLiteral("the server could not run the task (see the message)");
        case 1:
            return QStringLiteral("the render failed");
        case 0x40000001:
            return QStringLiteral("the renderer's data folder is unusable");
        case 0x40000002:
            return QStringLiteral("the scene is unusable: session data, reset snapshot or output "
                                  "file");
        case 0x40000004:
            return QStringLiteral("a snapshot document cannot be read");
        case 0x40000010:
            return QStringLiteral("a texture is missing");
        case 0x40000082:
            return QStringLiteral("the renderer was not initialised");
        case 0x80000001:
            return QStringLiteral("the agent could not start its render worker");
        default:
            return QStringLiteral("error reported by the render node");
    }
}

Submitter::Submitter(const SubmitOptions& options, QTextStream& out) : options_(options), out_(out) {}

Submitter::~Submitter() {
    // No callback may reach this object once it is gone.
    if (session_) session_->SetMonitor(nullptr);
    // Either pointer may still be null when Run() stopped early. The session is released before
    // the connection that created it.
    if (connection_) connection_->SetServerMonitor(nullptr);
    session_.reset();
    connection_.reset();
}

// Flushing after each line shows progress at once even when the output goes to a pipe. It takes no
// lock, since Follow() calls it with mutex_ held.
void Submitter::Print(const QString& line) {
    out_ << line << '\n';
    out_.flush();
}

// Returns the code it is given so that callers can write "return Fail(...)". Like Print() it must
// not lock mutex_: Follow() calls it while holding that mutex, and std::mutex is not recursive.
int Submitter::Fail(int code, const QString& reason) {
    reason_ = reason;
    Print(QStringLiteral("FarmSubmit: ") + reason);
    return code;
}

// Files come in the order the tasks were submitted, not the order they finished. The lock allows a
// call while results are still being added.
QStringList Submitter::ResultFiles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    QStringList files;
    for (const TaskInfo& info : tasks_) files << info.files;
    return files;
}

int Submitter::Run() {
    SceneFolder scene;
    QString error;
    // Scene and output folder are checked before connecting, so a mistake there leaves nothing on
    // the server.
    if (!SceneFolder::Scan(options_.scene, &scene, &error)) return Fail(kExitSceneOrOutput, error);
    // Without --output, a scene in /data/shot writes to shot-results in the current directory, not
    // beside the scene.
    outputFolder_ = options_.output.isEmpty()
                        ? QDir::current().filePath(QFileInfo(scene.folder).fileName() + QStringLiteral("-results"))
                        : QDir(options_.output).absolutePath();
    if (!QDir().mkpath(outputFolder_))
        return Fail(kExitSceneOrOutput, QStringLiteral("cannot create the output folder %1").arg(outputFolder_));

    fhnr::Connection::ConnectionError connectError = fhnr::Connection::NoError;
    connection_.reset(fhnr::Connection::GetConnection(options_.host, options_.port, &connectError,
                                                      options_.connectTimeoutMs,
                                                      QStringLiteral("FarmSubmit")));
    // A refused version has an exit code of its own, so it is handled before the general case,
    // which reports all other errors as no connection.
    if (!connection_ && connectError == fhnr::Connection::IncompatibleVersion)
        return Fail(kExitVersionRefused,
                    QStringLiteral("the server at %1:%2 refused the connection: incompatible protocol version")
                        .arg(options_.host)
                        .arg(options_.port));
    if (!connection_)
        return Fail(kExitNoConnection, QStringLiteral("unable to connect to a server at %1:%2: %3")
                                           .arg(options_.host)
                                           .arg(options_.port)
                                           .arg(ConnectionErrorText(connectError)));
    Print(QStringLiteral("Connected to %1:%2").arg(options_.host).arg(options_.port));
    // The server monitor brings the server-wide notifications too (a task failing because
    // no agent of its type exists) and tells of a lost connection.
    connection_->SetServerMonitor(this);
    const int submitted = Submit(scene);
    if (submitted != kExitOk) return submitted;
    const int result = Follow();
    // The session is also removed after failed tasks, a time-out or an interrupt. With the
    // connection lost there is no server left to ask.
    if (!options_.keepSession && session_ && result != kExitConnectionLost) session_->Destroy();
    return result;
}

int Submitter::Submit(const SceneFolder& scene) {
    const QString owner = options_.owner.isEmpty() ? DefaultOwner() : options_.owner;
    session_ = connection_->CreateSession(
        fhnr::SessionName(QStringLiteral("FarmSubmit"), owner, QFileInfo(scene.folder).fileName()));
    if (!session_) return Fail(kExitConnectionLost, QStringLiteral("the connection closed while creating the session"));
    // Set before any task exists, so that no notification about the tasks created below is missed.
    session_->SetMonitor(this);

    bool ok = false;
    const QByteArray archive = ReadFile(scene.sessionArchive, &ok);
    if (!ok) return Fail(kExitSceneOrOutput, QStringLiteral("cannot read %1").arg(scene.sessionArchive));
    session_->SetSessionData(QStringLiteral("fhd::session"), archive);
    for (const SceneResource& resource : scene.resources) {
        const QByteArray bytes = ReadFile(resource.path, &ok);
        if (!ok) return Fail(kExitSceneOrOutput, QStringLiteral("cannot read %1").arg(resource.path));
        session_->SetResourceData(resource.name, bytes);
    }
    for (const QString& path : scene.snapshotDocuments) {
        const QByteArray document = ReadFile(path, &ok);
        if (!ok) return Fail(kExitSceneOrOutput, QStringLiteral("cannot read %1").arg(path));
        // completeBaseName() drops just the last suffix: frame.0001.xml becomes frame.0001. With
        // format="jpg" in the document, the destination ends in frame.0001.jpg. FetchResults()
        // picks the extension of the saved file from the result's own bytes, so the two can
        // differ.
        const QString name = QFileInfo(path).completeBaseName();
        const QString destination =
            QDir(outputFolder_).filePath(name + u'.' + SnapshotFormat(document));
        fhnr::ServerTask task = session_->CreateTask(
            fhnr::TaskDescription(QStringLiteral("Snapshot"), name, destination));
        {
            // The task is entered before Execute(), because a callback that came first would not
            // find it and its news would be dropped. The lock ends with this block, leaving the
            // mutex free for callbacks during the calls below.
            std::lock_guard<std::mutex> lock(mutex_);
            TaskInfo info;
            info.name = name;
            info.task = task;
            // Stores the position rather than a pointer, since push_back() may move the elements.
            // The size before the push is the new task's position: the third task gets 2.
            index_[task.GetID()] = tasks_.size();
            tasks_.push_back(std::move(info));
        }
        task.SetTaskData(QStringLiteral("fhd::snapshot"), document);
        // The options text starts with the agent type the scheduler matches; the fields after
        // it are what the console shows for the finished task (description, destination).
        if (!task.Execute(fhnr::TaskDescription(options_.agentType, name, destination)))
            return Fail(kExitConnectionLost, QStringLiteral("the connection closed while submitting %1").arg(name));
    }
    Print(QStringLiteral("Submitted %1 task(s) for agent type %2; results go to %3")
              .arg(scene.snapshotDocuments.size())
              .arg(options_.agentType, outputFolder_));
    return kExitOk;
}

int Submitter::Follow() {
    const bool limited = options_.timeoutSeconds > 0;
    // One deadline covers the whole wait instead of starting anew with each change. It starts
    // after submission, so the uploads do not count, and the steady clock ignores changes to the
    // system time.
    const auto deadline = Clock::now() + std::chrono::seconds(options_.timeoutSeconds);
    std::size_t finished = 0;
    QStringList problems;
    std::unique_lock<std::mutex> lock(mutex_);
    while (finished < tasks_.size()) {
        // Testing recorded state instead of relying on the wake-up itself means a notification
        // sent before the wait began is not lost.
        auto changed = [&] { return lost_ || interrupted_ || !changedTasks_.empty(); };
        if (limited) {
            // False means the deadline has passed and nothing is pending; news already queued at
            // that moment is still handled.
            if (!cv_.wait_until(lock, deadline, changed)) {
                return Fail(kExitTimeout, QStringLiteral("time-out after %1 s with %2 of %3 task(s) finished")
                                              .arg(options_.timeoutSeconds)
                                              .arg(finished)
                                              .arg(tasks_.size()));
            }
        } else {
            cv_.wait(lock, changed);
        }
        // Tested before the interrupt, as cancelling tasks needs a working connection.
        if (lost_) return Fail(kExitConnectionLost, QStringLiteral("the connection to the server was lost"));
        if (interrupted_) {
            std::vector<fhnr::Uuid> unfinished;
            // This and the tests in the callbacks rely on the order of State: Completed and the
            // values after it are final, those before it are not.
            for (const TaskInfo& t : tasks_)
                if (t.state < State::Completed) unfinished.push_back(t.task.GetID());
            // CancelTasks() runs without the mutex so that callbacks for the cancelled tasks can
            // take it. The IDs were copied for that reason.
            lock.unlock();
            if (!unfinished.empty()) session_->CancelTasks(unfinished);
            return Fail(kExitInterrupted, QStringLiteral("interrupted: %1 unfinished task(s) cancelled")
                                              .arg(unfinished.size()));
        }
        const QString total = QString::number(tasks_.size());
        while (!changedTasks_.empty()) {
            const std::size_t i = changedTasks_.front();
            changedTasks_.pop_front();
            TaskInfo& t = tasks_[i];
            // Cleared before the task is handled, so a callback that arrives while the mutex is
            // released below can queue it again.
            t.changed = false;
            const QString head = QStringLiteral("[%1/%2] %3 ").arg(i + 1).arg(total).arg(t.name);
            // Assignments first, each as it happened: a later state must not hide one.
            for (const QString& notice : t.notices) Print(head + notice);
            t.notices.clear();
            // Only the latest state is kept, so several progress steps between two wake-ups print
            // as one line. Bucket 4 shows as "rendering 40%".
            switch (t.state) {
                case State::Rendering:
                    Print(head + QStringLiteral("rendering %1%").arg(t.progressBucket < 0 ? 0 : t.progressBucket * 10));
                    break;
                default:
                    break;
            }
            // finished must count a task once, since the outer loop ends when it equals the number
            // of tasks.
            if (t.reported || t.state < State::Completed) continue;
            t.reported = true;
            ++finished;
            if (t.state == State::Completed) {
                // FetchResults() locks mutex_ itself and waits for the network, so holding the
                // lock here would deadlock. The reference t stays valid, as tasks_ no longer
                // grows.
                lock.unlock();
                const bool fetched = FetchResults(&t);
                lock.lock();
                // A completed task without its results still prints as completed, but it counts as
                // a problem and changes the exit code.
                if (!fetched) problems << t.name + QStringLiteral(": results missing");
                Print(head + QStringLiteral("completed in %1 ms").arg(t.renderTimeMs) +
                      (t.files.isEmpty() ? QString() : QStringLiteral(" -> ") + t.files.join(u' ')));
            } else if (t.state == State::Failed) {
                // The code is padded to eight hex digits: code 1 reads "(0x00000001: the render
                // failed)" followed by the server's message.
                const QString error = QStringLiteral("(0x%1: %2) %3")
                                          .arg(t.errorCode, 8, 16, QLatin1Char('0'))
                                          .arg(TaskErrorText(t.errorCode), t.errorMessage);
                problems << t.name + QStringLiteral(": failed ") + error;
                Print(head + QStringLiteral("FAILED ") + error);
            } else {
                const QString word = t.state == State::Cancelled ? QStringLiteral("cancelled") : QStringLiteral("destroyed");
                problems << t.name + QStringLiteral(": ") + word;
                Print(head + word.toUpper());
            }
        }
    }
    if (!problems.isEmpty())
        return Fail(kExitTaskFailed, QStringLiteral("%1 of %2 task(s) did not complete: %3")
                                         .arg(problems.size())
                                         .arg(tasks_.size())
                                         .arg(problems.join(QStringLiteral("; "))));
    Print(QStringLiteral("All %1 task(s) completed").arg(tasks_.size()));
    return kExitOk;
}

// Called without mutex_; info stays valid (tasks_ no longer grows while following).
bool Submitter::FetchResults(TaskInfo* info) {
    std::set<unsigned> announced;
    {
        // The announcements of stored results may trail the completion a little.
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits until as many results are announced as TaskStarted() promised, and for at least
        // one if it promised none. With 2 of 3 announced when the grace time ends, it goes on with
        // those two. A lost connection ends the wait early.
        cv_.wait_for(lock, std::chrono::milliseconds(resultGraceMs_), [&] {
            return lost_ || info->resultsAnnounced.size() >= std::max(1u, info->resultsExpected);
        });
        // A copy, because the loop below runs without the mutex while TaskResultReady() may still
        // insert numbers.
        announced = info->resultsAnnounced;
    }
    if (announced.empty()) announced.insert(0);  // ask all the same: a result may be stored
    bool all = true;
    for (unsigned index : announced) {
        QByteArray bytes;
        // A failed or empty fetch marks the whole as incomplete but does not stop the loop, so the
        // task's other results are still saved.
        if (info->task.FetchResult(index, &bytes, kFetchTimeoutMs) != 0 || bytes.isEmpty()) {
            all = false;
            continue;
        }
        // A single result takes the task's name. With results 0 and 1, frame7 is saved as frame7_0
        // and frame7_1, so that neither overwrites the other.
        const QString base = announced.size() == 1 ? info->name : QStringLiteral("%1_%2").arg(info->name).arg(index);
        const QString path = QDir(outputFolder_).filePath(base + u'.' + ResultExtension(bytes));
        // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed write
        // leaves an earlier result of that name untouched.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            Print(QStringLiteral("FarmSubmit: cannot write %1").arg(path));
            all = false;
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        info->files << path;
    }
    return all;
}

// The caller must hold mutex_, and info must point into tasks_, because its position is worked out
// from its address. The flag keeps a task in the queue at most once, however many changes arrive
// before Follow() gets to it.
void Submitter::MarkChanged(TaskInfo* info) {
    if (info->changed) return;
    info->changed = true;
    changedTasks_.push_back(static_cast<std::size_t>(info - tasks_.data()));
}

// Needs mutex_ held. Returns null for a task this object did not submit, which the callbacks then
// ignore.
Submitter::TaskInfo* Submitter::Find(const fhnr::Uuid& task) {
    auto it = index_.find(task);
    return it == index_.end() ? nullptr : &tasks_[it->second];
}

// --- callbacks ------------------------------------------------------------------------------

void Submitter::TaskAssigned(fhnr::ServerSession&, fhnr::ServerTask& task, const QString& agent,
                             const QString&) {
    std::lock_guard<std::mutex> lock(mutex_);
    TaskInfo* info = Find(task.GetID());
    if (!info || info->state >= State::Completed) return;
    // An empty agent name means the task is waiting in the queue again. Each such change adds a
    // notice, as the state alone would show just the last one.
    info->state = agent.isEmpty() ? State::Queued : State::Assigned;
    info->agent = agent;
    info->notices << (agent.isEmpty() ? QStringLiteral("queued") : QStringLiteral("assigned to ") + agent);
    // Forgets the progress of an earlier assignment, so a task that starts over reports its tenths
    // again.
    info->progressBucket = -1;
    MarkChanged(info);
    cv_.notify_all();
}

void Submitter::TaskStarted(fhnr::ServerSession&, fhnr::ServerTask& task, unsigned expected) {
    std::lock_guard<std::mutex> lock(mutex_);
    TaskInfo* info = Find(task.GetID());
    if (!info || info->state >= State::Completed) return;
    info->state = State::Rendering;
    info->resultsExpected = expected;
    info->progressBucket = 0;
    MarkChanged(info);
    cv_.notify_all();
}

void Submitter::TaskProgress(fhnr::ServerSession&, fhnr::ServerTask& task, float progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    TaskInfo* info = Find(task.GetID());
    // The final-state test here and in the other state callbacks lets the first outcome stand:
    // late or repeated news cannot reopen a task that has ended.
    if (!info || info->state >= State::Completed) return;
    // One line per tenth, so a long render does not flood the terminal.
    const int bucket = static_cast<int>(progress) / 10;
    // Progress arrives in percent: 47.9 falls in bucket 4, and nothing more is reported before 50.
    // A task not yet marked as rendering passes in any bucket, so progress without a preceding
    // TaskStarted() still counts.
    if (info->state == State::Rendering && bucket <= info->progressBucket) return;
    info->state = State::Rendering;
    info->progressBucket = bucket;
    MarkChanged(info);
    cv_.notify_all();
}

int Submitter::TaskResultReady(fhnr::ServerSession&, fhnr::ServerTask& task, unsigned number) {
    std::lock_guard<std::mutex> lock(mutex_);
    // There is no final-state test here, because announcements may follow the completion. The task
    // is not queued either; the wake-up is meant for the wait in FetchResults().
    if (TaskInfo* info = Find(task.GetID())) info->resultsAnnounced.insert(number);
    cv_.notify_all();
    return 0;
}

void Submitter::TaskRenderTime(fhnr::ServerSession&, fhnr::ServerTask& task, unsigned ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nobody is woken, as nothing waits for this value; Follow() prints it with the completion
    // line.
    if (TaskInfo* info = Find(task.GetID())) info->renderTimeMs = ms;
}

void Submitter::TaskCompleted(fhnr::ServerSession&, fhnr::ServerTask& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    TaskInfo* info = Find(task.GetID());
    if (!info || info->state >= State::Completed) return;
    info->state = State::Completed;
    MarkChanged(info);
    cv_.notify_all();
}

void Submitter::TaskCancelled(fhnr::ServerSession&, fhnr::ServerTask& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    TaskInfo* info = Find(task.GetID());
    if (!info || info->state >= State::Completed) return;
    info->state = State::Cancelled;
    MarkChanged(info);
    cv_.notify_all();
}

void Submitter::TaskDestroyed(fhnr::ServerSession&, fhnr::ServerTask& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    TaskInfo* info = Find(task.GetID());
    // A task destroyed after it has ended keeps its earlier outcome; only the loss of an
    // unfinished one is reported.
    if (!info || info->state >= State::Completed) return;
    info->state = State::Destroyed;
    MarkChanged(info);
    cv_.notify_all();
}

void Submitter::TaskFailed(fhnr::ServerSession&, fhnr::ServerTask& task, unsigned code,
                           const QString& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    TaskInfo* info = Find(task.GetID());
    if (!info || info->state >= State::Completed) return;
    info->state = State::Failed;
    // Code and message are stored under the same lock as the state, so Follow() cannot see a
    // failure without its details.
    info->errorCode = code;
    info->errorMessage = message;
    MarkChanged(info);
    cv_.notify_all();
}

// Locks a mutex, which is not allowed inside a signal handler, so call it from an ordinary thread.
// If it comes during Submit(), the flag stays set and Follow() acts on it at its first wait.
void Submitter::Interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    cv_.notify_all();
}

// Wakes Follow() and also the wait in FetchResults(), which would otherwise sit out its grace time
// for announcements that can no longer come.
void Submitter::ConnectionLost() {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_ = true;
    cv_.notify_all();
}

}  // namespace farmsubmit
