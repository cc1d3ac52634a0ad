#include "app/Zentrova.h"

int main(int argc, char** argv) { return ZentrovaMain(argc, argv); }
