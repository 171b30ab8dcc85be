// The ostrel executable: everything happens in run_ostrel, so tests can call it directly.
#include "ostrel/command.h"

int main(int argc, char** argv) {
    return run_ostrel(argc, argv);
}
