// The start-up floor of a C++ program for bench/peers.sh: one that does
// nothing but is linked with the C++ runtime (libstdc++, and so libm and
// libgcc_s) as kovadmin is; bench/peers.sh links it with --no-as-needed.
int main() { return 0; }
