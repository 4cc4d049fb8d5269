// Preloaded into a second copy of the service by scripts/bench, and only there: flushing a file to the disk
// becomes a no-op, so that the benchmark can show what the flush before each rename costs. Never ship this.
extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }
