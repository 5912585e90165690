/*
 * Builds a fixed layout in code, without the checks that ParseLayout makes on a file, so an edit
 * here must keep serials unique and within the length limit itself.
 */
#include "sim/layout.h"

namespace nkm::server {

namespace {

SlotSetup Nkm7(PortPattern port) {
  return SlotSetup{kCodeNkm7, port};
}

SlotSetup Other(uint16_t code) {
  return SlotSetup{code, PortPattern{}};
}

}  // namespace

Layout DemoLayout() {
  Layout layout;

  CrateSetup first;
  first.serial = "NKM-0001";
  // Indexes are slot numbers less one; a slot not set here stays empty.
  first.slots[0] = Other(0x0101);
  first.slots[2] = Nkm7({PatternKind::kCounter, 0, 0, 1, 1});
  first.slots[3] = Nkm7({PatternKind::kWalkingOne, 0, 0, 1, 1});
  first.slots[5] = Other(0x0404);
  first.slots[7] = Nkm7({PatternKind::kRandom, 0, 0, 1, 12345});
  first.slots[15] = Other(0x0202);
  layout.crates.push_back(first);

  CrateSetup second;
  second.serial = "NKM-0002";
  second.slots[0] = Nkm7({PatternKind::kConstant, 0xA5A55A5Au, 0, 1, 1});
  second.slots[1] = Other(0x0505);
  // Slot 10 gives 0x1000, 0x1003, 0x1006 and so on.
  second.slots[9] = Nkm7({PatternKind::kCounter, 0, 0x1000, 3, 1});
  layout.crates.push_back(second);

  CrateSetup wide;
  wide.serial = "NKM-LONG-SERIAL1";
  wide.slots[4] = Other(0x0303);
  wide.slots[11] = Nkm7({PatternKind::kCounter, 0, 0, 1, 1});
  layout.crates.push_back(wide);

  return layout;
}

}  // namespace nkm::server
