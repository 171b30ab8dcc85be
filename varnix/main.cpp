// varnix: encrypts one file into another with AES-CBC and ciphertext stealing, and back.
#include "varnix/command.h"

int main(int argc, char** argv) {
    return run_varnix(argc, argv);
}
