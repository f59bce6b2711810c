// Stands in for a target whose sources are still being written (local builds only).
int main() { return 0; }
