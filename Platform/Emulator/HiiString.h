// The emulated HII string protocol, and the package-list reading that the emulated HII protocols
// share. Everything is read from what the HII database protocol exports, as a firmware driver
// would; nothing looks into the database's own records.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Protocol/HiiString.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Emu {

// Installs EFI_HII_STRING_PROTOCOL on a handle of its own (every Reset () does; Drivers.inc).
void StartHiiString ();
EFI_HII_STRING_PROTOCOL *HiiStringProtocol ();

namespace Hii {

// Every registered package list, in the database's order.
std::vector<EFI_HII_HANDLE> PackageLists ();
// The driver handle a package list was registered with (null when none or unknown).
EFI_HANDLE DriverOf (EFI_HII_HANDLE PackageList);
// The exported package list (header included); empty when the database does not know it.
std::vector<UINT8> Export (EFI_HII_HANDLE PackageList);

// One package inside an exported list.
struct PACKAGE {
  UINT8        Type;
  const UINT8  *Data;     // from its package header on
  UINTN        Length;    // header included
};
// The packages of an exported list up to its end package, each checked to lie inside the list;
// the walk stops at the first package that does not.
std::vector<PACKAGE> Packages (const std::vector<UINT8> &PackageList);

struct STRING_PACKAGE {
  std::vector<std::string>                 Languages;   // primary first, then the secondary ones
  std::map<EFI_STRING_ID, std::u16string>  Strings;
  EFI_STRING_ID                            NextId = 1;  // the id a block behind the last would give
  std::optional<UINTN>                     EndAt;       // where its end block stands, when it has one
};
// Decodes a string package: its language tags and every string its blocks define. Blocks it
// cannot read end the walk; the strings before them stay.
std::optional<STRING_PACKAGE> ParseStringPackage (const PACKAGE &Package);

// RFC 4646 tags compare without regard to case.
bool SameLanguage (const std::string &First, const std::string &Second);

// A string of a package list: in Language, or (Language null) in the list's first language.
// Status tells why there is none: EFI_NOT_FOUND or EFI_INVALID_LANGUAGE.
std::optional<std::u16string> FindString (
  EFI_HII_HANDLE  PackageList,
  EFI_STRING_ID   StringId,
  const char      *Language,
  EFI_STATUS      *Status = nullptr);

}  // namespace Hii
}  // namespace Emu
