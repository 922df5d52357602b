// Package lists for tests and fuzz targets, written byte by byte as UEFI lays them out: packages
// with their 24-bit length and type, string packages of UCS-2 blocks, whole lists with their
// header and end package.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace TestLists {

using BYTES = std::vector<UINT8>;

// Value as its Width low bytes, least significant first.
inline void PutLe (BYTES &Bytes, UINT64 Value, UINTN Width)
{
  for (UINTN Index = 0; Index < Width; Index++) {
    Bytes.push_back ((UINT8)(Value >> (8 * Index)));
  }
}

inline void PutGuid (BYTES &Bytes, const EFI_GUID &Guid)
{
  const UINT8 *Raw = reinterpret_cast<const UINT8 *> (&Guid);
  Bytes.insert (Bytes.end (), Raw, Raw + sizeof (EFI_GUID));
}

// A package: 24-bit length (header included), type, then the payload.
inline BYTES Package (UINT8 Type, const BYTES &Payload = {})
{
  BYTES Bytes;
  PutLe (Bytes, (UINT32)(4 + Payload.size ()) | ((UINT32)Type << 24), 4);
  Bytes.insert (Bytes.end (), Payload.begin (), Payload.end ());
  return Bytes;
}

inline BYTES GuidPackage (const EFI_GUID &Guid, const BYTES &Data = {})
{
  BYTES Payload;
  PutGuid (Payload, Guid);
  Payload.insert (Payload.end (), Data.begin (), Data.end ());
  return Package (EFI_HII_PACKAGE_TYPE_GUID, Payload);
}

inline const BYTES END_PACKAGE = { 0x04, 0x00, 0x00, 0xDF };

// A string package of UCS-2 blocks, ids from 1, closed by an end block.
inline BYTES StringPackage (const char *Language, const std::vector<std::u16string> &Strings)
{
  BYTES Header;
  UINTN HdrSize = offsetof (EFI_HII_STRING_PACKAGE_HDR, Language) + std::strlen (Language) + 1;
  PutLe (Header, HdrSize, 4);
  PutLe (Header, HdrSize, 4);
  Header.resize (Header.size () + 32, 0);   // language window
  PutLe (Header, 0, 2);                     // language name
  Header.insert (Header.end (), Language, Language + std::strlen (Language) + 1);
  for (const std::u16string &Text : Strings) {
    Header.push_back (EFI_HII_SIBT_STRING_UCS2);
    for (char16_t Char : Text) {
      PutLe (Header, Char, 2);
    }
    PutLe (Header, 0, 2);
  }
  Header.push_back (EFI_HII_SIBT_END);
  return Package (EFI_HII_PACKAGE_STRINGS, Header);
}

// A package list: GUID, total length, the packages, and the end package unless told otherwise.
inline BYTES PackageList (const EFI_GUID &Guid, const std::vector<BYTES> &Packages, bool WithEnd = true)
{
  BYTES Bytes;
  PutGuid (Bytes, Guid);
  PutLe (Bytes, 0, 4);
  for (const BYTES &Package : Packages) {
    Bytes.insert (Bytes.end (), Package.begin (), Package.end ());
  }
  if (WithEnd) {
    Bytes.insert (Bytes.end (), END_PACKAGE.begin (), END_PACKAGE.end ());
  }
  UINT32 Length = (UINT32)Bytes.size ();
  std::memcpy (&Bytes[offsetof (EFI_HII_PACKAGE_LIST_HEADER, PackageLength)], &Length, 4);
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
