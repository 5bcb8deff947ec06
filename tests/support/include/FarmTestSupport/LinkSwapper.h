// LinkSwapper: another user of the machine who, in a process of their own, swaps an entry of a
// folder with a link of theirs to another place, without pause, for as long as the object
// lives: what a user does who wants a program to write through the link.
//
// Needs root (the process switches to the other user); tests that use it check RunningAsRoot()
// and skip otherwise. One thread at a time.
#pragma once

#include <sys/types.h>

#include <QString>

namespace farmtest {

class LinkSwapper {
public:
    // Starts swapping folder/name with a link to target (made as folder/name + ".link"): the
    // two change places again and again (renameat2 RENAME_EXCHANGE); with nothing at name the
    // link takes it. The process is the user uid, group gid.
    LinkSwapper(uid_t uid, gid_t gid, const QString& folder, const char* name,
                const QString& target);
    // Ends the process and waits for it.
    ~LinkSwapper();
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;

private:
    pid_t m_child = -1;
};

}  // namespace farmtest
