// Program entry.
#include "core/main.h"

int main(int argc, char** argv) { return velostrim_main(argc, argv); }
