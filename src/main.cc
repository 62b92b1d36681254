/*
 * Entry point: passes the command line to orv::run, which never returns.
 */
#include "src/shell/run.h"

int main(int argc, char** argv) { orv::run(argc, argv); }
