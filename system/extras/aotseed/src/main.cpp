/*
 * Hands the process arguments to the seeder and returns its exit status.
 */
#include "aotseed/aotseed.h"

int main(int argc, char** argv) { return aotseed::main(argc, argv); }
