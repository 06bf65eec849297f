// Fuzz target: the command loop fed arbitrary bytes on a played console.
// The first three bytes pick the geometry and which requests the kernel
// answers; the rest is the parent's side of the protocol.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_console.h"
#include "keeper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  FakeConsole f;
  f.rows = 1 + data[0] % 64;
  f.cols = 1 + data[1] % 160;
  const uint8_t setup = data[2];
  f.ruid = 1000;
  f.add_tty("/dev/tty4", 4, 1000);
  if (setup & 1) f.add_vcsa("/dev/vcsa4", 4);
  if (setup & 2) f.answered.insert(0);
  if (setup & 4) f.answered.insert(8);
  if (setup & 8) f.answered.insert(9);
  f.dump_foreground_only = setup & 16;
  f.foreground = setup & 32 ? 4 : 1;
  std::string lines(reinterpret_cast<const char*>(data + 3), size - 3);
  std::vector<std::string> text;
  for (std::size_t i = 0; i < lines.size() && i < 64; i += 7) text.push_back(lines.substr(i, 7));
  f.set_screen(text);
  f.input = lines;
  const char* argv[] = {"vtkeeper", "/dev/tty4", nullptr};
  keeper_run(f, 2, argv);
  return 0;
}
