// JobHubService: the render-queue server as a service. The entry goes through ACE's main
// wrapper so the server core runs inside ACE's object-manager lifetime.
#include <ace/OS_main.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "JobHubService/ServiceShell.h"
#include "NetServer/NetServer.h"
#include "NetUtils/AtomicWrite.h"
#include "NetUtils/StandardDescriptors.h"

namespace {

const char kUsage[] =
    "Usage: JobHubService [--help | -?]\n"
    "The render-queue server as a service. It takes no other options: the port comes from the\n"
    "server settings (Server_Settings.fhx) in its working folder ($JOBHUB_WORKDIR, or the\n"
    "desktop server's). It runs when the administrator console's service control or systemd\n"
    "starts it; started by hand it refuses.\n"
    "          [--help | -?]                  print this text and exit\n";

// True for "help" or "?" behind any number of dashes, in any letter case, as every other
// program of the farm reads its options.
bool IsHelpOption(const char* argument) {
    if (argument == nullptr || argument[0] != '-') return false;
    while (*argument == '-') ++argument;
    std::string name(argument);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "help" || name == "?";
}

}  // namespace

int ACE_TMAIN(int argc, ACE_TCHAR* argv[]) {
    // Before anything is opened: with a standard descriptor closed the single-instance lock
    // would take its number, and the journal echo would be written into it.
    if (!OpenStandardDescriptors("JobHubService")) return EXIT_FAILURE;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        if (IsHelpOption(argv[i])) {
            help = true;
        } else if (argv[i][0] == '-') {
            // Still ignored, but a typo (a port meant for the desktop server) is named on
            // stderr, which systemd keeps in the journal.
            std::fprintf(stderr,
                         "JobHubService: ignoring option %s: the service takes no options (see "
                         "--help)\n",
                         argv[i]);
        }
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Before any thread starts: everything the server writes is for its own user.
    SetFileCreationMask(kOwnerOnlyUmask);
    LimitRestingAddressSpace();
    // A reader of standard output or error that went away makes a write fail, not the
    // process end (the sockets send without the signal already).
    std::signal(SIGPIPE, SIG_IGN);
    return ServiceProcessMain(argc, argv);
}
