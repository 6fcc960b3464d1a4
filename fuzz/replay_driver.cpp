// Replay driver for the fuzz targets when libFuzzer is not used.
//
// Usage: fuzz_<name> [corpus-folder-or-file ...]
// Every file given (or found directly inside a given folder) is fed to
// LLVMFuzzerTestOneInput as it is, then as a fixed, seeded series of
// mutations: every truncation length up to 256 bytes, single bit flips,
// byte replacements with boundary values and random splices. The run is
// deterministic, so a crash found in CI reproduces locally.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

void run(const std::vector<uint8_t>& input) {
  // Copy into an exact-size heap buffer so AddressSanitizer sees overreads.
  std::vector<uint8_t> exact(input);
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

void mutateAndRun(const std::vector<uint8_t>& seed, std::mt19937& rng) {
  run(seed);
  size_t maxCut = seed.size() < 256 ? seed.size() : 256;
  for (size_t cut = 0; cut < maxCut; ++cut) run(std::vector<uint8_t>(seed.begin(), seed.begin() + cut));
  for (size_t step = 1; step < seed.size(); step *= 2) {
    run(std::vector<uint8_t>(seed.begin(), seed.end() - step));
  }
  static const uint8_t kSpecial[] = {0x00, 0xff, 0x7f, 0x80, '\n', '\r', ' ', '%', '-', '9', 'V', '0', '1'};
  for (int i = 0; i < 2000 && !seed.empty(); ++i) {
    std::vector<uint8_t> m(seed);
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t pos = rng() % m.size();
      switch (rng() % 4) {
        case 0: m[pos] ^= uint8_t(1u << (rng() % 8)); break;
        case 1: m[pos] = kSpecial[rng() % sizeof kSpecial]; break;
        case 2: m[pos] = uint8_t(rng()); break;
        default: {
          size_t from = rng() % m.size(), len = rng() % 16;
          if (from + len > m.size()) len = m.size() - from;
          m.insert(m.begin() + pos, m.begin() + from, m.begin() + from + len);
        }
      }
    }
    run(m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::mt19937 rng(12345);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (DIR* d = opendir(argv[i])) {
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] == '.') continue;
          files.push_back(std::string(argv[i]) + "/" + e->d_name);
        }
        closedir(d);
      }
    } else {
      files.push_back(argv[i]);
    }
  }
  run({});
  for (const auto& f : files) mutateAndRun(readFile(f), rng);
  std::printf("replayed %zu corpus files\n", files.size());
  return 0;
}
