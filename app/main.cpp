/*
 * Process entry point that forwards the command line unchanged to ZentrovaMain.
 */
#include "app/Zentrova.h"

// No code after the call would run: ZentrovaMain never returns.
int main(int argc, char** argv) { return zentrova::ZentrovaMain(argc, argv); }
