#include "NodeRenderer/TesRenderInfo.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "NodeRenderer/TessarilRenderAgent.h"
#include "TesRender/Tessaril.h"

namespace noderenderer {
namespace {

constexpr float kProgressStep = 1.0f;  // forward only moves larger than this
constexpr int kHangChanceLimit = 96;   // rand() % 100 at or above this stalls
constexpr float kPrintStep = 10.0f;    // progress lines on the console: one per whole 10%

void PrintHangBanner() {
    static const char kStars[] =
        "   *********************************************************************** ";
    std::puts(kStars);
    std::puts(kStars);
    std::puts("   ***       Simulating process hang - sleep for 60 seconds            *** ");
    std::puts(kStars);
    std::puts(kStars);
    std::fflush(stdout);
}

}  // namespace

TesRenderInfo::TesRenderInfo(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                             TessarilRenderAgent* agent)
    : taskID_(taskID),
      sessionID_(sessionID),
      agent_(agent),
      hangTest_(agent->HangTest()),
      hangSleepMs_(agent->HangSleepMs()) {}

int TesRenderInfo::Progress(float percent) {
    if (!(std::fabs(percent - lastProgress_) > kProgressStep)) return 0;
    if (hangTest_ && std::rand() % 100 >= kHangChanceLimit) {
        PrintHangBanner();
        std::this_thread::sleep_for(std::chrono::milliseconds(hangSleepMs_));
        std::puts("");
        std::puts("   Restarting ");
        std::puts("");
        std::fflush(stdout);
    }
    lastProgress_ = percent;
    agent_->NotifyTaskProgress(sessionID_, taskID_, percent);
    // The console gets a line only when a new whole tenth is reached (a new frame starts again
    // below the last one): a dozen lines a frame, not one per point.
    const int tenth = static_cast<int>(std::floor(percent / kPrintStep));
    if (tenth != printedTenth_) {
        printedTenth_ = tenth;
        ++printedLines_;
        tessaril::tes_diagnostic(tessaril::kDiagNote,
                                 QString::asprintf("Render progress : %5.2f%%", percent));
    }
    return 0;
}

const char16_t* TesRenderInfo::TexturePath(const char16_t* name) {
    return agent_->RequestTexture(name ? QString::fromUtf16(name) : QString());
}

}  // namespace noderenderer
