// Feeds disc images to the El Torito reader the wizard's disc check uses. The
// input is the image from sector 16 on (the sectors before it read as zeros),
// so a short input reaches the volume descriptors and a catalogue placed right
// after them. Beyond not crashing or hanging, it checks:
//  - a boot image is claimed only where a catalogue was found;
//  - a UEFI image is claimed only when some byte of the input is 0xEF.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "create/disc_boot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kStart = 16 * 2048;
  auto boot = cvd::read_disc_boot([&](std::uint64_t offset, std::size_t n, unsigned char* out) {
    if (offset > kStart + size || n > kStart + size - offset) return false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t at = offset + i;
      out[i] = at < kStart ? 0 : data[at - kStart];
    }
    return true;
  });
  if (!boot) return 0;
  if ((boot->bios || boot->uefi) && !boot->catalogue) std::abort();
  if (boot->uefi && std::find(data, data + size, std::uint8_t{0xEF}) == data + size) std::abort();
  return 0;
}
