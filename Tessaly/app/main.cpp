#include <cstdio>

int main() {
    std::puts("Calvento " "0.1.0");
    std::puts("The core libraries are built. The application window comes with a later version.");
    return 0;
}
