// The source of the library target that compiles the shared precompiled header (see
// cmake/velkara_helpers.cmake): nothing of its own.
