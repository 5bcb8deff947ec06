/*
 * Gathers many sockets in one epoll set and registers that set with the reactor as a single
 * handler. When a watched peer hangs up the set becomes readable, and handle_input passes the
 * socket to the callback.
 */
#include "NetLink/HangupWatch.h"

#include <ace/Reactor.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {
// Peers taken per reactor upcall; more come in the next one (the set stays readable).
constexpr int kEventsPerTurn = 64;
}  // namespace

HangupWatch::HangupWatch(std::function<void(ACE_HANDLE)> onHangup)
    : m_onHangup(std::move(onHangup)) {}

HangupWatch::~HangupWatch() {
    Close();
}

bool HangupWatch::Open(ACE_Reactor* reactor) {
    m_set = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_set == ACE_INVALID_HANDLE) return false;
    this->reactor(reactor);
    if (reactor->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) {
        ::close(m_set);
        m_set = ACE_INVALID_HANDLE;
        return false;
    }
    return true;
}

void HangupWatch::Close() {
    if (m_set == ACE_INVALID_HANDLE) return;
    // Leaves the reactor before the descriptor is closed; DONT_CALL keeps ACE from calling
    // handle_close.
    if (reactor())
        reactor()->remove_handler(this,
                                  ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
    ::close(m_set);
    m_set = ACE_INVALID_HANDLE;
}

void HangupWatch::Watch(ACE_HANDLE socket) {
    if (m_set == ACE_INVALID_HANDLE) return;
    epoll_event event{};
    // Incoming data does not wake the set; epoll adds errors and full hangups by itself.
    event.events = EPOLLRDHUP;
    event.data.fd = socket;
    ::epoll_ctl(m_set, EPOLL_CTL_ADD, socket, &event);
}

void HangupWatch::Forget(ACE_HANDLE socket) {
    if (m_set == ACE_INVALID_HANDLE) return;
    ::epoll_ctl(m_set, EPOLL_CTL_DEL, socket, nullptr);
}

int HangupWatch::handle_input(ACE_HANDLE) {
    epoll_event events[kEventsPerTurn];
    const int count = ::epoll_wait(m_set, events, kEventsPerTurn, 0);
    // A failed wait gives -1 and the loop does not run.
    for (int i = 0; i < count; ++i) {
        const ACE_HANDLE socket = events[i].data.fd;
        // Removed first: the set is level-triggered and would report the same hangup every turn.
        Forget(socket);
        m_onHangup(socket);
    }
    return 0;
}
