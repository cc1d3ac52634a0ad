#pragma once
// The desktop window host: the embedded page in a window of its own (WebKitGTK), served to the
// window under the origin zentrova://app, the port of the GUI server handed to the page through
// the script message handler "GetPortGUI", and the guarded close: while an NN set trains or the
// bot works, a close request asks the user through the page ("BeforeClose" / "BeforeClose_R").
// Without a display the program serves its GUI to a browser instead: RunDesktopWindow logs
// that, prints the GUI address and holds the calling thread until SIGINT or SIGTERM.
//
// Threads: the window and every hook run on the start-up thread (GTK's thread); the close
// watcher runs as a task of its own; the functions below may be called from any thread.
// Locks: the close state's lock is innermost and never held across a send, a wait or a quit
// request; the watcher takes DBMutex shared and the bot's run-flag lock one after the other.

#include <functional>
#include <string>

namespace zentrova {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the mask,
// so the signals reach the window host instead of ending the process. Call it first thing in
// the main routine, before any thread starts.
void BlockCloseSignals();

// Runs on the start-up thread; returns when the window has closed (without a display: on
// SIGINT or SIGTERM). A signal in window mode is a close request like the close button.
void RunDesktopWindow();


// Operations on the open window, posted to its thread; without a window they do nothing
// (a callback then gets an empty result or false).
// A close request, as the close button makes it.
void DesktopWindowRequestClose();
// Runs script in the page; done gets the result's text ("" on an error).
void DesktopWindowEvaluate(const std::string& script, std::function<void(std::string)> done);
// Writes a PNG image of the page's visible area to path; done gets whether it worked.
void DesktopWindowSnapshot(const std::string& path, std::function<void(bool)> done);

}  // namespace zentrova
