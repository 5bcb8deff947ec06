// ServerRegister: a UDP socket on the discovery port and a thread that answers each query.
// The thread waits in poll() on the socket and on a wake-up pipe, so stopping never waits for
// a time-out.
#include "fhnr/ServerRegister.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDebug>
#include <QHostInfo>
#include <cerrno>
#include <cstring>
#include <thread>

#include "Discovery.h"
#include "fhnr/Connection.h"

namespace fhnr {

// Holds one registration at a time. There is no mutex: the members are set before the thread
// starts and changed after it is joined, so Start and Stop must not be called at the same time
// from different threads.
class ServerRegisterImpl {
public:
    ~ServerRegisterImpl() { Stop(); }

    // Drops the previous registration before opening the new one, so a failed Start leaves nothing
    // registered. A discoveryPort of 0 lets the system choose; getsockname then tells which port
    // it took, for BoundPort.
    int Start(unsigned short discoveryPort, unsigned short serverPort, const QString& hostName) {
        Stop();
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Fail("socket", -1);
        // No address reuse: a second server on the same discovery port is told at once
        // instead of sharing (and splitting) the queries.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(discoveryPort);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail("bind", fd);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        if (::pipe2(wake_, O_CLOEXEC) != 0) return Fail("pipe", fd);
        fd_ = fd;
        boundPort_ = ntohs(addr.sin_port);
        // The answer is the same for every query, so it is built once, and before the thread that
        // reads it exists.
        answer_ = DiscoveryAnswer(serverPort, hostName);
        thread_ = std::thread([this] { Serve(); });
        return 0;
    }

    // The join comes before the closes: a descriptor closed while Serve still polls it could be
    // given to another open file of the process. Does nothing when no thread was started.
    void Stop() {
        if (!thread_.joinable()) return;
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
        thread_.join();
        ::close(fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        fd_ = wake_[0] = wake_[1] = -1;
        boundPort_ = 0;
    }

    unsigned short BoundPort() const { return boundPort_; }

private:
    // Logs errno before closing fd, since close may change it. Pass -1 when there is no descriptor
    // to close; the return value is what Start hands on.
    int Fail(const char* what, int fd) {
        qWarning().noquote() << "ServerRegister: cannot open the discovery port:" << what
                             << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }

    void Serve() {
        char buffer[512];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            // A failed poll also ends the thread; it stays joinable, so Stop still cleans up and
            // BoundPort keeps its value until then.
            if (r < 0 || (fds[1].revents & POLLIN)) return;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            // The size is tested first, as an error's -1 would turn into a huge length in the
            // cast. Datagrams that are not queries get no answer.
            if (n <= 0 || !IsDiscoveryQuery(buffer, static_cast<std::size_t>(n))) continue;
            ::sendto(fd_, answer_.constData(), static_cast<std::size_t>(answer_.size()), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    unsigned short boundPort_ = 0;
    QByteArray answer_;
    std::thread thread_;
};

ServerRegister* ServerRegister::Create() { return new ServerRegister(); }

ServerRegister::ServerRegister()
    : impl_(std::make_unique<ServerRegisterImpl>()), discoveryPort_(Connection::DefaultPortNumber()) {}
ServerRegister::~ServerRegister() = default;

// Like the host name, the port is merely stored here and takes effect at the next Register.
void ServerRegister::SetDiscoveryPort(unsigned short port) { discoveryPort_ = port; }

void ServerRegister::SetHostName(const QString& hostName) { hostName_ = hostName; }

// Announces serverPort under the set host name, or this machine's own when none is set. Returns 0,
// or -1 when the discovery port cannot be opened.
int ServerRegister::Register(unsigned short serverPort) {
    const QString host = hostName_.isEmpty() ? QHostInfo::localHostName() : hostName_;
    return impl_->Start(discoveryPort_, serverPort, host);
}

void ServerRegister::Unregister() { impl_->Stop(); }

unsigned short ServerRegister::BoundPort() const { return impl_->BoundPort(); }

}  // namespace fhnr
