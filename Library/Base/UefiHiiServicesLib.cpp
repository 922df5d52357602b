// The HII services library: the protocol pointers of the HII database, string, configuration
// routing, font and image protocols.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

EFI_HII_STRING_PROTOCOL          *gHiiString        = nullptr;
EFI_HII_DATABASE_PROTOCOL        *gHiiDatabase      = nullptr;
EFI_HII_CONFIG_ROUTING_PROTOCOL  *gHiiConfigRouting = nullptr;
EFI_HII_FONT_PROTOCOL            *gHiiFont          = nullptr;
EFI_HII_IMAGE_PROTOCOL           *gHiiImage         = nullptr;

namespace {

// Sets *Pointer only when the protocol is there. Out of line: five look-ups share its one body
// (one pointer type for them all).
NO_INLINE EFI_STATUS Locate (EFI_GUID *Guid, VOID **Pointer)
{
  VOID      *Interface = nullptr;
  EFI_STATUS Status    = gBS->LocateProtocol (Guid, nullptr, &Interface);
  if (!EFI_ERROR (Status)) {
    *Pointer = Interface;
  }
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI UefiHiiServicesLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID)ImageHandle;
  (VOID)SystemTable;
  EFI_STATUS Status;

  Status = Locate (&gEfiHiiStringProtocolGuid, reinterpret_cast<VOID **> (&gHiiString));
  ASSERT_EFI_ERROR (Status);
  Status = Locate (&gEfiHiiDatabaseProtocolGuid, reinterpret_cast<VOID **> (&gHiiDatabase));
  ASSERT_EFI_ERROR (Status);
  Status = Locate (&gEfiHiiConfigRoutingProtocolGuid, reinterpret_cast<VOID **> (&gHiiConfigRouting));
  ASSERT_EFI_ERROR (Status);
  Locate (&gEfiHiiFontProtocolGuid, reinterpret_cast<VOID **> (&gHiiFont));
  Locate (&gEfiHiiImageProtocolGuid, reinterpret_cast<VOID **> (&gHiiImage));
  return EFI_SUCCESS;
}
