// What the tests of the flash map, registration and variable libraries share: a fresh emulated platform with
// the service-table libraries constructed, as the module's chain has them before these libraries run.
#pragma once

#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Platform/Emulator/EmuTest.h"
#include "Platform/Emulator/Emulator.h"

namespace FlashTest {

class LIBRARY_TEST : public Emu::EmulatorTest {
protected:
  void SetUp () override
  {
    Emu::EmulatorTest::SetUp ();
    ASSERT_EQ (UefiBootServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
    ASSERT_EQ (UefiRuntimeServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  }
};

// Signals the exit-boot-services event group as a member of the group would, without ending boot services:
// what libraries that keep working afterwards (in SMM) see of it.
inline void
SignalExitBootServicesGroup ()
{
  EFI_EVENT  Event;

  ASSERT_EQ (
    gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr, &gEfiEventExitBootServicesGuid, &Event),
    EFI_SUCCESS
    );
  ASSERT_EQ (gBS->SignalEvent (Event), EFI_SUCCESS);
  ASSERT_EQ (gBS->CloseEvent (Event), EFI_SUCCESS);
}

}  // namespace FlashTest
