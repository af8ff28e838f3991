// Host program of the media server (being written).
int main() { return 0; }
