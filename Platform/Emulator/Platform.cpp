// The platform: system table, service tables, faults and the registry of misuse.
#include "Platform/Emulator/Emulator.h"

#include <cstdio>
#include <cstdlib>

namespace Emu {

namespace {

EFI_STATUS EFIAPI Unsupported () { return EFI_UNSUPPORTED; }

struct PLATFORM {
  EFI_SYSTEM_TABLE          SystemTable;
  EFI_BOOT_SERVICES         BootServices;
  EFI_RUNTIME_SERVICES      RuntimeServices;
  std::vector<std::string>  Failures;
};

PLATFORM *mPlatform;

void FillUnsupported (VOID *Table, UINTN Size) {
  auto *Slots = reinterpret_cast<VOID **> (static_cast<UINT8 *> (Table) + sizeof (EFI_TABLE_HEADER));
  for (UINTN Index = 0; Index < (Size - sizeof (EFI_TABLE_HEADER)) / sizeof (VOID *); Index++) {
    Slots[Index] = reinterpret_cast<VOID *> (&Unsupported);
  }
}

PLATFORM &Get () {
  if (mPlatform == nullptr) {
    Reset ();
  }
  return *mPlatform;
}

}  // namespace

void Reset () {
  delete mPlatform;
  mPlatform = new PLATFORM {};
  FillUnsupported (&mPlatform->BootServices, sizeof (EFI_BOOT_SERVICES));
  FillUnsupported (&mPlatform->RuntimeServices, sizeof (EFI_RUNTIME_SERVICES));
  mPlatform->SystemTable.BootServices = &mPlatform->BootServices;
  mPlatform->SystemTable.RuntimeServices = &mPlatform->RuntimeServices;
}

EFI_SYSTEM_TABLE *SystemTable () { return &Get ().SystemTable; }
EFI_BOOT_SERVICES *BootServices () { return &Get ().BootServices; }
EFI_RUNTIME_SERVICES *RuntimeServices () { return &Get ().RuntimeServices; }
const std::vector<std::string> &Failures () { return Get ().Failures; }
void ClearFailures () { Get ().Failures.clear (); }

}  // namespace Emu
