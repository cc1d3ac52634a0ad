#pragma once
namespace zentrova {

// The program's main routine: start-up in its fixed order on the calling (start-up) thread,
// the window (or, without one, the wait for SIGINT/SIGTERM), the closing lines. It ends the
// process itself, without running static destructors under threads that still run, and so
// never returns: exit status 0 after the window closed, 1 after an unhandled failure.
int ZentrovaMain(int argc, char** argv);

// Start-up routines, in the order the main routine runs them; exposed for the link-up
// notification (InitAppConn) and for tests.
void InitAppData();
// Exchange ping, clock, rules and weight limit, price hub start. One run at a time.
void InitAppConn();
void InitAppKey();

}  // namespace zentrova
