// Replays inputs through a fuzz target's entry function outside libFuzzer: each argument is a
// file or a directory of files (one input each). The test builds run every target this way on
// its seed corpus and on the inputs that once crashed it, under their own sanitizers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int Replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // An exact-size heap block, so that a read beyond the input is caught here too.
  std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  if (!bytes.empty()) std::memcpy(input.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(input.get(), bytes.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) inputs += Replay(file);
    } else if (std::filesystem::exists(path)) {
      inputs += Replay(path);
    }
  }
  std::printf("%d inputs replayed\n", inputs);
  return 0;
}
