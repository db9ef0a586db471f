// The source of the program and test targets that compile their precompiled headers (see
// cmake/velkara_helpers.cmake): only the main() a linked program needs.
int main() { return 0; }
