// Configuration strings as tests and fuzz targets spell them by hand: the hex of bytes and of
// names as headers carry them, a readable form of a text for failure messages, and the vendor
// device path of a test driver.
#pragma once

#include <Uefi.h>
#include <Protocol/DevicePath.h>

#include <string>

namespace HiiText {

using TEXT = std::u16string;

// Lower-case hex of bytes in memory order, as headers spell GUID and PATH values.
inline TEXT HexBytes (const VOID *Data, UINTN Size)
{
  static const char16_t Digits[] = u"0123456789abcdef";
  TEXT                  Text;
  for (UINTN Index = 0; Index < Size; Index++) {
    UINT8 Byte = static_cast<const UINT8 *> (Data)[Index];
    Text += Digits[Byte >> 4];
    Text += Digits[Byte & 0xF];
  }
  return Text;
}

// A NAME value: four digits per character, most significant first.
inline TEXT HexName (const TEXT &Name)
{
  TEXT Text;
  for (char16_t Char : Name) {
    UINT8 Bytes[2] = { (UINT8)(Char >> 8), (UINT8)Char };
    Text += HexBytes (Bytes, 2);
  }
  return Text;
}

// Printable ASCII as it is, anything else as '?'.
inline std::string Narrow (const TEXT &Text)
{
  std::string Out;
  for (char16_t Char : Text) {
    Out += ((Char >= 0x20) && (Char < 0x7F)) ? (char)Char : '?';
  }
  return Out;
}

#pragma pack(1)
struct VENDOR_PATH {
  VENDOR_DEVICE_PATH        Node;
  EFI_DEVICE_PATH_PROTOCOL  End;
};
#pragma pack()

inline VENDOR_PATH MakeVendorPath (const EFI_GUID &Guid)
{
  VENDOR_PATH Path {};
  Path.Node.Header.Type      = HARDWARE_DEVICE_PATH;
  Path.Node.Header.SubType   = HW_VENDOR_DP;
  Path.Node.Header.Length[0] = sizeof (VENDOR_DEVICE_PATH);
  Path.Node.Guid             = Guid;
  Path.End.Type              = END_DEVICE_PATH_TYPE;
  Path.End.SubType           = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Path.End.Length[0]         = sizeof (EFI_DEVICE_PATH_PROTOCOL);
  return Path;
}

}  // namespace HiiText
