// CrowdRoomCases: the cases of CrowdInputBench about who holds the shared room and what it
// costs while it is tight: slow uploads on an idle server, the release of a full room to a
// crowd, 64 big lists at once and the reactor's CPU per MiB with the room free and tight (see
// CrowdInputBench.cpp's header comment for each).
#pragma once

#include "CrowdCaseKit.h"

void CaseSlow(const crowdbench::Options& options);
void CaseRelease(const crowdbench::Options& options);
void CaseLists64();
void CaseTightCpu();
