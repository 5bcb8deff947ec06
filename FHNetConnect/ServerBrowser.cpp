// ServerBrowser: one UDP socket and one thread. The thread sends the query to every target,
// then waits in poll() for answers (and the wake-up pipe) until the next query is due.
// Reported servers are remembered by lower-case host name until RemoveServer.
#include "fhnr/ServerBrowser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QNetworkInterface>
#include <QSet>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Discovery.h"
#include "fhnr/Connection.h"

namespace fhnr {

namespace {

using Clock = std::chrono::steady_clock;

// Built anew for each round of queries, so an interface that comes up or goes down while the
// browser runs is taken into account at the next round. Loopback is listed first to reach a server
// on this machine even without a network.
std::vector<in_addr_t> QueryTargets() {
    std::vector<in_addr_t> targets{htonl(INADDR_LOOPBACK)};
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        if (!(nic.flags() & QNetworkInterface::IsUp) || !(nic.flags() & QNetworkInterface::CanBroadcast))
            continue;
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            const QHostAddress broadcast = entry.broadcast();
            // An entry without a broadcast address, such as an IPv6 one, yields a null
            // QHostAddress, whose protocol is not IPv4.
            if (broadcast.protocol() != QAbstractSocket::IPv4Protocol) continue;
            // toIPv4Address gives host byte order; sin_addr needs network order.
            targets.push_back(htonl(broadcast.toIPv4Address()));
        }
    }
    return targets;
}

// Asks for IPv4 only, as the browser's socket is AF_INET. The lookup can block for as long as the
// system resolver takes, so OnAnswer calls it without holding the mutex.
bool Resolves(const QString& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    const int r = ::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    return r == 0;
}

}  // namespace

class ServerBrowserImpl {
public:
    ~ServerBrowserImpl() { Stop(); }

    // Ends a running search first, then starts a new one with the port and interval set by then;
    // later changes to either wait for the next Start. Returns -1 when called from the callback,
    // since the browser's thread cannot join itself, or when a descriptor cannot be opened.
    int Start(ServerBrowser::Callback callback, void* context) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return -1;
        }
        Stop();
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        // Without SO_BROADCAST the system refuses a sendto to a broadcast address.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC) != 0) {
            ::close(fd);
            return -1;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = fd;
        wake_[0] = wake[0];
        wake_[1] = wake[1];
        callback_ = callback;
        context_ = context;
        thread_ = std::thread([this, port = port_, interval = intervalMs_] { Run(port, interval); });
        return 0;
    }

    // Clearing callback_ under the mutex makes OnAnswer drop answers it has not yet reported, and
    // the byte in the pipe ends poll(). Called from another thread, it joins the browser's thread
    // before closing the descriptors that thread polls.
    int Stop() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!thread_.joinable()) return 0;
        callback_ = nullptr;
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
        // From inside the callback: no further callback runs; the thread ends once the callback
        // returns and is joined by the next Stop, Start or the destructor.
        if (thread_.get_id() == std::this_thread::get_id()) return 0;
        // The thread is moved out and the mutex released before the join, because OnAnswer takes
        // the same mutex and the join would otherwise wait for it for good.
        std::thread thread = std::move(thread_);
        lock.unlock();
        thread.join();
        lock.lock();
        CloseDescriptors();
        return 0;
    }

    void SetPort(unsigned short port) {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = port;
    }
    void SetInterval(int intervalMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        intervalMs_ = intervalMs;
    }
    // Takes the name as it was reported, in any case; for a server reported by address that is the
    // address text. Its next answer is then reported again.
    void Remove(const QString& host) {
        std::lock_guard<std::mutex> lock(mutex_);
        reported_.remove(host.toLower());
    }

private:
    void CloseDescriptors() {
        for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    // Uses fd_ and wake_ without the mutex: Start sets them before the thread exists and Stop
    // closes them after it has ended.
    void Run(unsigned short port, int intervalMs) {
        const QByteArray query = DiscoveryQuery();
        auto nextQuery = Clock::now();
        char buffer[512];
        for (;;) {
            if (Clock::now() >= nextQuery) {
                for (in_addr_t target : QueryTargets()) {
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(port);
                    to.sin_addr.s_addr = target;
                    ::sendto(fd_, query.constData(), static_cast<std::size_t>(query.size()), 0,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
                // Counted from the end of the sends, so a slow round delays the next one instead
                // of causing a burst.
                nextQuery = Clock::now() + std::chrono::milliseconds(intervalMs);
            }
            // The cast drops fractions: with 0.4 ms left poll gets 0, returns at once and the loop
            // goes round again. A negative wait is raised to 0, as poll would take it to mean no
            // time-out.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextQuery - Clock::now());
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int r = ::poll(fds, 2, wait.count() < 0 ? 0 : static_cast<int>(wait.count()));
            if (r < 0 && errno == EINTR) continue;
            // The pipe is looked at before the socket, so a stop is not held up by waiting
            // answers. Its byte is never read, as the pipe is closed after the stop.
            if (r < 0 || (fds[1].revents & POLLIN)) break;
            if (r == 0 || !(fds[0].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) OnAnswer(buffer, static_cast<std::size_t>(n), from);
        }
    }

    void OnAnswer(const char* data, std::size_t size, const sockaddr_in& from) {
        unsigned short serverPort = 0;
        QString hostName;
        if (!ParseDiscoveryAnswer(data, size, &serverPort, &hostName)) return;
        char addressText[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, addressText, sizeof addressText);
        // Callback and context are copied together under the mutex and the call is made without
        // it, so the callback may itself call Stop or RemoveServer.
        ServerBrowser::Callback callback;
        void* context;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!callback_) return;
            if (reported_.contains(hostName.toLower())) return;
            callback = callback_;
            context = context_;
        }
        // A name this machine cannot resolve is reported by the address it answered from.
        if (!Resolves(hostName)) hostName = QString::fromLatin1(addressText);
        {
            // The lookup may have taken a while: Stop may have cleared the callback meanwhile, and
            // the name may now be an address that was already reported. A server whose name does
            // not resolve is remembered by address alone, so its later answers pass the first
            // check, are looked up again and end here.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!callback_ || reported_.contains(hostName.toLower())) return;
            reported_.insert(hostName.toLower());
        }
        // The name and address texts are locals of this call; a callback that keeps them must copy
        // them.
        const QByteArray name = hostName.toLatin1();
        callback(name.constData(), addressText, serverPort, ServerBrowser::ServerFound, context);
    }

    std::mutex mutex_;
    std::thread thread_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    unsigned short port_ = Connection::DefaultPortNumber();
    int intervalMs_ = ServerBrowser::kDefaultQueryIntervalMs;
    ServerBrowser::Callback callback_ = nullptr;
    void* context_ = nullptr;
    // Kept across Stop and Start, so a new search does not report a known server again until it is
    // removed.
    QSet<QString> reported_;
};

ServerBrowser* ServerBrowser::Create() { return new ServerBrowser(); }
ServerBrowser::ServerBrowser() : impl_(std::make_unique<ServerBrowserImpl>()) {}
ServerBrowser::~ServerBrowser() = default;

int ServerBrowser::Start(Callback callback, void* context) { return impl_->Start(callback, context); }
int ServerBrowser::Stop() { return impl_->Stop(); }
void ServerBrowser::SetDiscoveryPort(unsigned short port) { impl_->SetPort(port); }
void ServerBrowser::RemoveServer(const QString& host) { impl_->Remove(host); }
void ServerBrowser::SetQueryInterval(int intervalMs) { impl_->SetInterval(intervalMs); }

}  // namespace fhnr
