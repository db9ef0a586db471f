/* The Python interpreter, linked with the sanitizer runtime of the build, for the Python hosts'
 * tests in builds whose programs carry the runtime: the C interface's library finds the runtime's
 * symbols in the program that loads it. */
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
