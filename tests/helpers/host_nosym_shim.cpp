// A shared object that is not a backend module: it has no entry.
extern "C" int kov_not_a_module(void) { return 42; }
