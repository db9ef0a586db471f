// libvelkara.so is the whole of velkara_bindings_exports, linked as one archive; this unit only
// gives the shared library target a source of its own.
