// What the window system offers a program, found before its QApplication exists.
//
// Qt's X11 platform aborts the process when the display it is given cannot be opened (a stale
// DISPLAY left behind by an ended ssh session, an X server that refuses this user), before the
// program could say a word. CheckDisplay opens one X connection first and closes it again, so a
// program can fall back to the offscreen platform or explain why it cannot start instead.
// Call it on the main thread before the application object is created.
#pragma once

#include <QString>

namespace platform {

enum class DisplayState {
    Chosen,       // QT_QPA_PLATFORM is set: the caller's choice stands, nothing is probed
    Available,    // a Wayland display is named, or the X display answered
    Missing,      // neither DISPLAY nor WAYLAND_DISPLAY is set
    Unreachable,  // DISPLAY is set, but no X server could be reached there
};

DisplayState CheckDisplay();

// For a program that also runs without a screen: when the display is missing or cannot be
// reached, selects the offscreen platform (QT_QPA_PLATFORM) for the application made next.
// Returns what CheckDisplay found.
DisplayState UseOffscreenWithoutDisplay();

// The X display name the program was given ($DISPLAY), for messages.
QString DisplayName();

}  // namespace platform
