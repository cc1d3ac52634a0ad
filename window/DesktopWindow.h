#pragma once
// The desktop window host. Until the window is built the program serves its GUI to a browser:
// RunDesktopWindow prints the GUI address and holds the calling thread until the process is
// asked to end (SIGINT or SIGTERM), then returns so that the main routine writes its closing
// lines.

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the mask,
// so the signals wait for RunDesktopWindow instead of ending the process. Call it first thing in
// the main routine, before any thread starts.
void BlockCloseSignals();

// Runs on the start-up thread; returns when the window is closed (here: on SIGINT or SIGTERM).
void RunDesktopWindow();
