// JobHubService: the render-queue server as a service. The entry goes through ACE's main
// wrapper so the server core runs inside ACE's object-manager lifetime.
#include <ace/OS_main.h>

#include "JobHubService/ServiceShell.h"

int ACE_TMAIN(int argc, ACE_TCHAR* argv[]) {
    return ServiceProcessMain(argc, argv);
}
