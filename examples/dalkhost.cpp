// dalkhost: the example host. Loads libdalkOstrelin.so with dlopen, as a COM host loads
// the DLL, and runs subcommands on real files.
#include <cstdio>
int main() { std::puts("dalkhost: no subcommands yet"); return 0; }
