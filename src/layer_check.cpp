// Linked with one layer whole and the layers below it, so that the build fails when the layer
// uses anything above it. Never run.
int main() { return 0; }
