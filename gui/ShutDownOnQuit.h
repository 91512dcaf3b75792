#pragma once

class QCoreApplication;

namespace tw {

class CMainFrame;

// Makes the application's quit (the session manager's end of a log-out, QCoreApplication::quit)
// run the window's Shutdown first. Without it the window, which hides instead of closing,
// refuses the quit, and the program is killed later with nothing cleaned up.
void ShutDownOnQuit(QCoreApplication& application, CMainFrame& frame);

}  // namespace tw
