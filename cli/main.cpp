#include "cli/CliRun.h"

int main(int argc, char** argv) { return quorcli::Main(argc, argv); }
