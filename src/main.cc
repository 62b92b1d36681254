#include "src/lib/run.h"

int main(int argc, char** argv) { orv::run(argc, argv); }
