#pragma once
// The program's main routine: start-up in its fixed order, the window (or the wait for a
// signal where no display exists), the closing lines. Returns the process exit status.
int ZentrovaMain(int argc, char** argv);
