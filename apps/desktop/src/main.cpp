#include "shell/startup.h"

int main(int argc, char** argv) { return desktop::shell::run(argc, argv); }
