/* The start-up floor of bench/peers.sh: a C program that does nothing. */
int main(void) { return 0; }
