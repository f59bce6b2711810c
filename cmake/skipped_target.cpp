// Stands in for a test target when tests are not built; never compiled.
int main() { return 0; }
