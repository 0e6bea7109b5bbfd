/*
 * Hands control to run(), whose result becomes the exit code.
 */
#include "nuvor_desktop/run.hpp"

int main() {
    return nuvor_desktop::run();
}
