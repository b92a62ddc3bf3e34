/*
 * Passes the command line to the run driver, whose result becomes the exit status.
 */
#include "run/run.h"

int main(int argc, char **argv) { return tavlo::run::run(argc, argv); }
