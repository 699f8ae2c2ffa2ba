/* The trivial Windows child of both sides of the Windows pair: exits with 0 at once. */
int main(void) { return 0; }
