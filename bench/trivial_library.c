/* The baseline's library in client_memory_bench: one function, no state. */
int vornak_bench_trivial(int x);
int vornak_bench_trivial(int x) { return x + 1; }
