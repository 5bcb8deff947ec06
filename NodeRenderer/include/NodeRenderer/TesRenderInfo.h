// TesRenderInfo: the render callbacks of one task.
//
// Built on the stack of ExecuteTask and handed to the render driver for the task's
// renders; the driver calls Progress and TexturePath on its render thread. Progress is
// forwarded to the node agent only when it moved by more than one percentage point (and
// printed on the console only when it reaches a new whole 10%); with
// the hang test on, about one forwarded update in 25 first stalls the worker (60 s by
// default) so that the node agent's hang watchdog can be seen at work.
#pragma once

#include "TesRender/BaseRenderInfo.h"
#include "fhnr/Uuid.h"

namespace noderenderer {

class TessarilRenderAgent;

class TesRenderInfo : public fhopen::BaseRenderInfo {
public:
    TesRenderInfo(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                  TessarilRenderAgent* agent);

    int Progress(float percent) override;
    const char16_t* TexturePath(const char16_t* name) override;

    float LastProgress() const { return lastProgress_; }
    // "Render progress" lines written so far (one per whole 10% reached).
    int PrintedLines() const { return printedLines_; }

private:
    fhnr::Uuid taskID_;
    fhnr::Uuid sessionID_;
    TessarilRenderAgent* agent_;
    float lastProgress_ = 0.0f;
    int printedTenth_ = -1;  // the whole tenth (0-10) of the last progress line printed
    int printedLines_ = 0;
    bool hangTest_;
    int hangSleepMs_;
};

}  // namespace noderenderer
