// A program that starts and stops an Application the way every Kolva
// program does, for tests that run it as a real process.
//
// Usage:
//   kolva_startup_probe            start, log one line with what was found, stop
//   kolva_startup_probe alloc N    also ask the tracked allocator for N bytes
//   kolva_startup_probe assert     fail an assertion (exit status 255)
#include <cstdlib>
#include <cstring>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_memoryblock.h"

int main(int argc, char** argv) {
  KolvaCpp::Application app;
  KOLVA_LOG("PROBE", "INFO", "config [%s] limit %lld log [%s]", app.configFile.c_str(),
            static_cast<long long>(app.memLimit), app.logFile.c_str());
  if (argc >= 3 && std::strcmp(argv[1], "alloc") == 0) {
    KolvaCpp::MemoryBlock block;
    bool ok = block.resize(std::atoll(argv[2]));
    KOLVA_LOG("PROBE", "INFO", "alloc %s", ok ? "done" : "refused");
  } else if (argc >= 2 && std::strcmp(argv[1], "assert") == 0) {
    KOLVA_ASSERT(argc < 0);
  }
  return 0;
}
