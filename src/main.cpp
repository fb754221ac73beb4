/*
 * Program entry: hands the command line to arvelle::run and returns its result.
 */
#include "core/startup.hpp"

int main(int argc, char** argv) { return arvelle::run(argc, argv); }
