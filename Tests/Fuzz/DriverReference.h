// What the fuzz targets of the driver hold its answers against, written from the record's own
// description and not from the driver or the HII library: the fields of ApeiConfig and the values
// the page offers for each, the configuration header of the record, and the driver's handlers as
// the platform's handle database shows them.
#pragma once

#include <Uefi.h>
#include <Guid/TarnelConfig.h>
#include <Protocol/HiiConfigAccess.h>

#include "Tests/Fuzz/ConfigReference.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace Ref {

constexpr size_t RECORD_SIZE = 5;
const BYTES      DEFAULT_RECORD = { 0x01, 0x00, 0x00, 0x00, 0x00 };

struct FIELD {
  size_t                         Offset;
  size_t                         Width;
  std::initializer_list<UINT16>  Values;
};

// APEI Support, APEI Error Injection (single EINJ error-type bits), Defrag Level, APEI UEFI Revision.
inline const FIELD RECORD_FIELDS[] = {
  { 0, 1, { 0, 1 } },
  { 1, 2, { 0x0000, 0x0008, 0x0010, 0x0020, 0x0040, 0x0080, 0x0100 } },
  { 3, 1, { 0, 1, 2, 3 } },
  { 4, 1, { 0, 1 } },
};

// The record as the page serves it: a shorter one with zeros beyond its end.
inline BYTES Served (const BYTES &Record)
{
  BYTES Padded = Record;
  Padded.resize (RECORD_SIZE, 0);
  return Padded;
}

// TRUE when every field of Record, as the page serves it, holds a value the page offers: a field
// that reaches past a short record is checked with the zeros it is read with (01 07 gives APEI
// Error Injection 0x0007, refused), as OVMF's start-up checks it.
inline bool RecordAllowed (const BYTES &Record)
{
  const BYTES Page = Served (Record);
  for (const FIELD &Field : RECORD_FIELDS) {
    UINT16 Value = 0;
    for (size_t Index = 0; Index < Field.Width; Index++) {
      Value |= (UINT16)(Page[Field.Offset + Index] << (8 * Index));
    }
    if (std::find (Field.Values.begin (), Field.Values.end (), Value) == Field.Values.end ()) {
      return false;
    }
  }
  return true;
}

// The record's configuration header for the driver's handle: GUID, NAME "ApeiConfig", and the
// vendor device path of the page.
inline TEXT RecordHeader ()
{
  static const EFI_GUID          Guid = TARNEL_VARIABLE_GUID;
  static const Fuzz::VENDOR_PATH Path = Fuzz::MakeVendorPath (TARNEL_FORMSET_GUID);
  return u"GUID=" + Fuzz::HexBytes (&Guid, sizeof (Guid)) + u"&NAME=" + Fuzz::HexName (u"ApeiConfig") + u"&PATH=" +
         Fuzz::HexBytes (&Path, sizeof (Path));
}

// The configuration access protocol the driver installed, if exactly one handle carries one.
inline EFI_HII_CONFIG_ACCESS_PROTOCOL *DriverAccess ()
{
  auto Handles = Emu::Handles (&gEfiHiiConfigAccessProtocolGuid);
  if (Handles.size () != 1) {
    return nullptr;
  }
  return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *> (Emu::InterfaceOn (Handles[0], gEfiHiiConfigAccessProtocolGuid).value_or (nullptr));
}

// The stored record, or nullopt when there is none.
inline std::optional<BYTES> StoredRecord (UINT32 *Attributes = nullptr)
{
  auto Variable = Emu::FindVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid);
  if (!Variable) {
    return std::nullopt;
  }
  if (Attributes != nullptr) {
    *Attributes = Variable->Attributes;
  }
  return Variable->Data;
}

// "&OFFSET=<o>&WIDTH=<w>&VALUE=<v>" for Value's bytes (least significant first), as a browser
// spells a block.
inline TEXT BlockElement (size_t Offset, const BYTES &Value)
{
  static const char16_t Digits[] = u"0123456789abcdef";
  TEXT                  Text     = u"&OFFSET=";
  auto Number = [&] (size_t N) {
    TEXT Out;
    do {
      Out.insert (Out.begin (), Digits[N & 0xF]);
      N >>= 4;
    } while (N != 0);
    return Out;
  };
  Text += Number (Offset) + u"&WIDTH=" + Number (Value.size ()) + u"&VALUE=";
  for (size_t Index = Value.size (); Index > 0; Index--) {
    Text += Digits[Value[Index - 1] >> 4];
    Text += Digits[Value[Index - 1] & 0xF];
  }
  return Text;
}

}  // namespace Ref
