#include "Platform/DisplayCheck.h"

#include <xcb/xcb.h>

#include <QtGlobal>

namespace platform {
namespace {

// True when an X server accepts a connection on $DISPLAY (with $XAUTHORITY's credentials),
// as Qt's X11 platform would open it.
bool XDisplayAnswers() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answered = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);  // also frees a connection that failed
    return answered;
}

}  // namespace

DisplayState CheckDisplay() {
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) return DisplayState::Chosen;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return DisplayState::Available;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return DisplayState::Missing;
    return XDisplayAnswers() ? DisplayState::Available : DisplayState::Unreachable;
}

DisplayState UseOffscreenWithoutDisplay() {
    const DisplayState state = CheckDisplay();
    if (state == DisplayState::Missing || state == DisplayState::Unreachable)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return state;
}

QString DisplayName() {
    return qEnvironmentVariable("DISPLAY");
}

}  // namespace platform
