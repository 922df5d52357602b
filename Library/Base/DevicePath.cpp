// Device path node accessors and whole-path helpers.
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

const EFI_DEVICE_PATH_PROTOCOL *AsNode (const VOID *Node)
{
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL *> (Node);
}

// Size of the path, end node included, or 0 when it is malformed or exceeds MaxSize (0: no limit).
NO_INLINE UINTN MeasurePath (const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize)
{
  // A null path measures as 0, so it counts as invalid in IsDevicePathValid and
  // DuplicateDevicePath returns null for it.
  if (DevicePath == nullptr) {
    return 0;
  }
  UINTN Size = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;; Node = NextDevicePathNode (Node)) {
    UINTN Length = DevicePathNodeLength (Node);
    // Tested before the node is stepped over: a length of 0 would leave Node in place and the loop
    // would not end.
    if (Length < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    Size += Length;
    // The limit includes the end node: a 12-byte node plus the 4-byte end node passes with MaxSize
    // 16 and fails with 15.
    if ((MaxSize != 0) && (Size > MaxSize)) {
      return 0;
    }
    // An end-instance node does not stop the walk, so a path of several instances is measured as a
    // whole.
    if (IsDevicePathEnd (Node)) {
      return Size;
    }
  }
}

} // namespace

UINT8 EFIAPI DevicePathType (IN CONST VOID *Node) { return AsNode (Node)->Type; }
UINT8 EFIAPI DevicePathSubType (IN CONST VOID *Node) { return AsNode (Node)->SubType; }

UINTN EFIAPI DevicePathNodeLength (IN CONST VOID *Node)
{
  // The length is stored low byte first and read bytewise, so the node needs no alignment: 0x2C,
  // 0x01 gives 0x012C, or 300.
  return (UINTN)AsNode (Node)->Length[0] | ((UINTN)AsNode (Node)->Length[1] << 8);
}

UINT16 EFIAPI SetDevicePathNodeLength (IN OUT VOID *Node, IN UINTN Length)
{
  auto *Header      = static_cast<EFI_DEVICE_PATH_PROTOCOL *> (Node);
  Header->Length[0] = (UINT8)Length;
  Header->Length[1] = (UINT8)(Length >> 8);
  return (UINT16)Length;
}

VOID EFIAPI SetDevicePathEndNode (OUT VOID *Node)
{
  auto *Header    = static_cast<EFI_DEVICE_PATH_PROTOCOL *> (Node);
  Header->Type    = END_DEVICE_PATH_TYPE;
  Header->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength (Node, END_DEVICE_PATH_LENGTH);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI NextDevicePathNode (IN CONST VOID *Node)
{
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *> (const_cast<UINT8 *> (static_cast<const UINT8 *> (Node)) + DevicePathNodeLength (Node));
}

BOOLEAN EFIAPI IsDevicePathEndType (IN CONST VOID *Node)
{
  // True for both end-instance and end-entire nodes; the two functions below tell them apart by
  // subtype.
  return (BOOLEAN)(DevicePathType (Node) == END_DEVICE_PATH_TYPE);
}

BOOLEAN EFIAPI IsDevicePathEnd (IN CONST VOID *Node)
{
  return (BOOLEAN)(IsDevicePathEndType (Node) && (DevicePathSubType (Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE));
}

BOOLEAN EFIAPI IsDevicePathEndInstance (IN CONST VOID *Node)
{
  return (BOOLEAN)(IsDevicePathEndType (Node) && (DevicePathSubType (Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE));
}

UINTN EFIAPI GetDevicePathSize (IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath)
{
  return MeasurePath (DevicePath, 0);
}

BOOLEAN EFIAPI IsDevicePathValid (IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize)
{
  return (BOOLEAN)(MeasurePath (DevicePath, MaxSize) != 0);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath (IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath)
{
  UINTN Size = GetDevicePathSize (DevicePath);
  if (Size == 0) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *> (AllocateCopyPool (Size, DevicePath));
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathFromHandle (IN EFI_HANDLE Handle)
{
  VOID *Interface = nullptr;
  if (EFI_ERROR (gBS->HandleProtocol (Handle, &gEfiDevicePathProtocolGuid, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *> (Interface);
}
