// The HII services library: the protocol pointers of the HII database, string, configuration
// routing, font and image protocols.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

EFI_HII_STRING_PROTOCOL         *gHiiString        = nullptr;
EFI_HII_DATABASE_PROTOCOL       *gHiiDatabase      = nullptr;
EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting = nullptr;
EFI_HII_FONT_PROTOCOL           *gHiiFont          = nullptr;
EFI_HII_IMAGE_PROTOCOL          *gHiiImage         = nullptr;

namespace {

// Sets *Pointer only when the protocol is there; a failure is asserted at AssertLine (the call's
// line; 0: optional). Out of line: five look-ups share one body and one assertion.
NO_INLINE EFI_STATUS Locate (EFI_GUID *Guid, VOID **Pointer, UINT32 AssertLine)
{
  VOID      *Interface = nullptr;
  EFI_STATUS Status    = gBS->LocateProtocol (Guid, nullptr, &Interface);
  if (!EFI_ERROR (Status)) {
    *Pointer = Interface;
  } else if (AssertLine != 0) {
    ASSERT_EFI_ERROR_AT (Status, AssertLine);
  }
  return Status;
}

} // namespace

EFI_STATUS EFIAPI UefiHiiServicesLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  (VOID) SystemTable;

  Locate (&gEfiHiiStringProtocolGuid, reinterpret_cast<VOID **> (&gHiiString), __LINE__);
  Locate (&gEfiHiiDatabaseProtocolGuid, reinterpret_cast<VOID **> (&gHiiDatabase), __LINE__);
  Locate (&gEfiHiiConfigRoutingProtocolGuid, reinterpret_cast<VOID **> (&gHiiConfigRouting), __LINE__);
  Locate (&gEfiHiiFontProtocolGuid, reinterpret_cast<VOID **> (&gHiiFont), 0);
  Locate (&gEfiHiiImageProtocolGuid, reinterpret_cast<VOID **> (&gHiiImage), 0);
  return EFI_SUCCESS;
}
