int main() { return 1; }  // provisional
