// vornctl's entry point; the program is vornctl::run.

#include "run.hpp"

int main(int argc, char** argv) { return vornctl::run(argc, argv); }
