// Writes the systemd unit the Debian package ships, from the same code that
// the --install switch writes its unit with.
#include <cstdio>
#include <fstream>

#include "platform/posix/systemd_unit.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: packaged_unit PROGRAM OUTPUT\n");
    return 2;
  }
  const auto text =
      pbx::platform::posix::UnitFileText(argv[1], pbx::platform::posix::UnitOrigin::kPackage);
  if (!text) {
    std::fprintf(stderr, "packaged_unit: %s cannot be written in a unit\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "packaged_unit: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
