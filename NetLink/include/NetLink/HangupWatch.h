// HangupWatch: tells a reactor thread when peers of sockets it does not read leave.
//
// A link that waits for room stops watching its socket for input, so the reactor would never
// see its peer close or reset, and the socket would sit in CLOSE-WAIT until the wait ended. This
// watch keeps an epoll set of its own, asking for nothing but the end of each peer's stream
// (EPOLLRDHUP, with hang-ups and errors that epoll always reports): bytes the peer sent before
// wake nobody, so a waiting socket costs no work, however much waits in it. The set's own
// descriptor is registered with the reactor, which calls back once any watched peer has gone.
//
// Threads: everything on the reactor thread. The owner removes a socket (Forget) before it is
// closed.
#pragma once

#include <ace/Event_Handler.h>

#include <functional>

class HangupWatch : public ACE_Event_Handler {
public:
    // onHangup gets the socket whose peer left; it is no longer watched by then.
    explicit HangupWatch(std::function<void(ACE_HANDLE)> onHangup);
    ~HangupWatch() override;
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

    // Creates the set and registers it with the reactor; false (and nothing watched later)
    // when either fails.
    bool Open(ACE_Reactor* reactor);
    // Takes the set out of the reactor and closes it.
    void Close();

    void Watch(ACE_HANDLE socket);
    void Forget(ACE_HANDLE socket);

    ACE_HANDLE get_handle() const override { return m_set; }
    int handle_input(ACE_HANDLE handle) override;

private:
    std::function<void(ACE_HANDLE)> m_onHangup;
    ACE_HANDLE m_set = ACE_INVALID_HANDLE;
};
