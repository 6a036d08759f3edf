#include "console/startup.h"

int main(int argc, char** argv) { return drx::drx_main(argc, argv); }
