// Small package lists for tests: packages and lists written byte by byte.
#pragma once

#include <Uefi.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace TestLists {

using BYTES = std::vector<UINT8>;

inline void Put32 (BYTES &Bytes, UINT32 Value)
{
  for (int Index = 0; Index < 4; Index++) {
    Bytes.push_back ((UINT8)(Value >> (8 * Index)));
  }
}

// A package: 24-bit length (header included), type, then the payload.
inline BYTES Package (UINT8 Type, const BYTES &Payload = {})
{
  BYTES Bytes;
  Put32 (Bytes, (UINT32)(4 + Payload.size ()) | ((UINT32)Type << 24));
  Bytes.insert (Bytes.end (), Payload.begin (), Payload.end ());
  return Bytes;
}

inline BYTES GuidPackage (const EFI_GUID &Guid, const BYTES &Data = {})
{
  BYTES Payload (reinterpret_cast<const UINT8 *> (&Guid), reinterpret_cast<const UINT8 *> (&Guid) + sizeof (Guid));
  Payload.insert (Payload.end (), Data.begin (), Data.end ());
  return Package (0x01, Payload);
}

inline const BYTES END_PACKAGE = { 0x04, 0x00, 0x00, 0xDF };

// A package list: GUID, total length, the packages, and the end package unless told otherwise.
inline BYTES List (const EFI_GUID &Guid, std::initializer_list<BYTES> Packages, bool WithEnd = true)
{
  BYTES Bytes (reinterpret_cast<const UINT8 *> (&Guid), reinterpret_cast<const UINT8 *> (&Guid) + sizeof (Guid));
  Put32 (Bytes, 0);
  for (const BYTES &Package : Packages) {
    Bytes.insert (Bytes.end (), Package.begin (), Package.end ());
  }
  if (WithEnd) {
    Bytes.insert (Bytes.end (), END_PACKAGE.begin (), END_PACKAGE.end ());
  }
  UINT32 Length = (UINT32)Bytes.size ();
  memcpy (&Bytes[16], &Length, 4);
  return Bytes;
}

inline const EFI_HII_PACKAGE_LIST_HEADER *Header (const BYTES &List)
{
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *> (List.data ());
}

constexpr EFI_GUID GUID_A = { 0x11111111, 0x1111, 0x1111, { 1, 1, 1, 1, 1, 1, 1, 1 } };
constexpr EFI_GUID GUID_B = { 0x22222222, 0x2222, 0x2222, { 2, 2, 2, 2, 2, 2, 2, 2 } };
constexpr EFI_GUID GUID_C = { 0x33333333, 0x3333, 0x3333, { 3, 3, 3, 3, 3, 3, 3, 3 } };

}  // namespace TestLists
