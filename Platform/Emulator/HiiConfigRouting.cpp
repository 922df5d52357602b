// The emulated HII configuration routing protocol (UEFI 2.3.1, 29.10).
//
// Configuration strings are split into their <ConfigHdr> sections at each "&GUID="; a section is
// routed to the EFI_HII_CONFIG_ACCESS_PROTOCOL on the handle whose device path is exactly the
// section's PATH. ExtractConfig and ExportConfig add, behind each store's response, one
// "&ALTCFG=<id>" section per default store the registered forms declare, with the default of every
// question of the store the request covers (default opcodes, then option and check box flags,
// then the standard default, then a one-of's first option or a numeric's minimum). Headers are
// parsed strictly (32 GUID digits, 4 digits per name character, a well-formed device path);
// numbers are hex of any length that fits 64 bits.
//
// Where OVMF's routing departs from the UEFI text, the platform can be either (Emulator.h):
// a bare header handed on or completed from the forms, BlockToConfig and ConfigToBlock strict or
// as lenient with their blocks as OVMF's. Elsewhere the routing answers as OVMF's does (what the
// fidelity catalogue, Platform/Ovmf/Fidelity.cpp, compares): where Progress points on a failure,
// a WIDTH of 0 in a request, ExportConfig asking each driver once without a request.
#include "Platform/Emulator/HiiConfigRouting.h"
#include "Platform/Emulator/HiiString.h"
#include "Platform/Emulator/Emulator.h"

#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Emu {
namespace {

using TEXT = std::u16string;

constexpr char16_t  kGuid[]   = u"GUID=";
constexpr char16_t  kName[]   = u"&NAME=";
constexpr char16_t  kPath[]   = u"&PATH=";
constexpr char16_t  kAltCfg[] = u"&ALTCFG=";
constexpr char16_t  kOffset[] = u"&OFFSET=";
constexpr char16_t  kWidth[]  = u"&WIDTH=";
constexpr char16_t  kValue[]  = u"&VALUE=";

// The platform's choices where real firmware differs (Emulator.h).
CONFIG_TO_BLOCK_MODE  mConfigToBlockMode = CONFIG_TO_BLOCK_MODE::Strict;
BLOCK_TO_CONFIG_MODE  mBlockToConfigMode = BLOCK_TO_CONFIG_MODE::Strict;
BARE_HEADER_MODE      mBareHeaderMode    = BARE_HEADER_MODE::HandedOn;

template <size_t N>
constexpr size_t Len (const char16_t (&)[N])
{
  return N - 1;
}

template <size_t N>
bool StartsWith (const TEXT &Text, size_t At, const char16_t (&Prefix)[N])
{
  return (At <= Text.size ()) && (Text.compare (At, N - 1, Prefix) == 0);
}

int HexValue (char16_t Char)
{
  if ((Char >= u'0') && (Char <= u'9')) {
    return Char - u'0';
  }
  if ((Char >= u'a') && (Char <= u'f')) {
    return Char - u'a' + 10;
  }
  if ((Char >= u'A') && (Char <= u'F')) {
    return Char - u'A' + 10;
  }
  return -1;
}

// End of the value at At: the next "&" or the end of the text.
size_t ValueEnd (const TEXT &Text, size_t At)
{
  size_t  End = Text.find (u'&', At);
  return (End == TEXT::npos) ? Text.size () : End;
}

// A hex number at At (most significant digit first) that fits 64 bits; End is behind it.
bool ParseNumber (const TEXT &Text, size_t At, size_t &End, UINT64 &Value)
{
  End   = ValueEnd (Text, At);
  Value = 0;
  if (End == At) {
    return false;
  }
  for (size_t Index = At; Index < End; Index++) {
    int  Digit = HexValue (Text[Index]);
    if ((Digit < 0) || ((Value >> 60) != 0)) {
      return false;
    }
    Value = (Value << 4) | (UINT64)Digit;
  }
  return true;
}

// A hex number at At as a lenient routing reads it: up to the next "&" or the end, a character
// that is no hex digit counting as the digit 0. Only an empty number is refused.
bool ParseLenientNumber (const TEXT &Text, size_t At, size_t &End, UINT64 &Value)
{
  End   = ValueEnd (Text, At);
  Value = 0;
  for (size_t Index = At; Index < End; Index++) {
    Value = (Value << 4) | (UINT64)std::max (HexValue (Text[Index]), 0);
  }
  return End != At;
}

// Bytes given as 2 digits each, in text order.
bool ParseBytes (const TEXT &Text, size_t At, size_t End, std::vector<UINT8> &Bytes)
{
  if (((End - At) % 2) != 0) {
    return false;
  }
  Bytes.clear ();
  for (size_t Index = At; Index < End; Index += 2) {
    int  High = HexValue (Text[Index]);
    int  Low  = HexValue (Text[Index + 1]);
    if ((High < 0) || (Low < 0)) {
      return false;
    }
    Bytes.push_back ((UINT8)((High << 4) | Low));
  }
  return true;
}

TEXT HexDigits (UINT64 Value, size_t Digits)
{
  static constexpr char16_t  Hex[] = u"0123456789abcdef";
  TEXT                       Text (Digits, u'0');
  for (size_t Index = Digits; Index > 0; Index--) {
    Text[Index - 1] = Hex[Value & 0xF];
    Value >>= 4;
  }
  return Text;
}

// A value as configuration strings carry it: the bytes from the last to the first.
TEXT HexValueOf (const UINT8 *Bytes, size_t Size)
{
  TEXT  Text;
  for (size_t Index = Size; Index > 0; Index--) {
    Text += HexDigits (Bytes[Index - 1], 2);
  }
  return Text;
}

// Size of a device path in our own memory, end node included; 0 when malformed.
size_t DevicePathBytes (const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit = SIZE_MAX)
{
  const UINT8  *Bytes = reinterpret_cast<const UINT8 *> (Path);
  size_t       Size   = 0;
  while (Limit - Size >= sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
    size_t  Length = Bytes[Size + 2] | (Bytes[Size + 3] << 8);
    if ((Length < sizeof (EFI_DEVICE_PATH_PROTOCOL)) || (Length > Limit - Size)) {
      return 0;
    }
    bool  End = (Bytes[Size] == END_DEVICE_PATH_TYPE) && (Bytes[Size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE);
    Size += Length;
    if (End) {
      return Size;
    }
  }
  return 0;
}

struct HEADER {
  EFI_GUID            Guid;
  TEXT                Name;
  std::vector<UINT8>  Path;
  size_t              End;    // behind the PATH value: at its "&" or the end of the text
};

// "GUID=<32 digits>&NAME=<4 digits per character>&PATH=<device path bytes>" at the start of Text,
// followed by "&" or the end.
bool ParseHeader (const TEXT &Text, HEADER &Header)
{
  if (!StartsWith (Text, 0, kGuid)) {
    return false;
  }
  size_t              At = Len (kGuid);
  size_t              End = ValueEnd (Text, At);
  std::vector<UINT8>  Bytes;
  if ((End - At != 2 * sizeof (EFI_GUID)) || !ParseBytes (Text, At, End, Bytes)) {
    return false;
  }
  std::memcpy (&Header.Guid, Bytes.data (), sizeof (EFI_GUID));

  if (!StartsWith (Text, End, kName)) {
    return false;
  }
  At  = End + Len (kName);
  End = ValueEnd (Text, At);
  if (((End - At) % 4) != 0) {
    return false;
  }
  Header.Name.clear ();
  for (size_t Index = At; Index < End; Index += 4) {
    UINT64  Unit;
    size_t  Stop;
    TEXT    Group = Text.substr (Index, 4);
    if (!ParseNumber (Group, 0, Stop, Unit)) {
      return false;
    }
    Header.Name.push_back ((char16_t)Unit);
  }

  if (!StartsWith (Text, End, kPath)) {
    return false;
  }
  At  = End + Len (kPath);
  End = ValueEnd (Text, At);
  if (!ParseBytes (Text, At, End, Header.Path) ||
      (DevicePathBytes (reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *> (Header.Path.data ()), Header.Path.size ()) != Header.Path.size ()))
  {
    return false;
  }
  Header.End = End;
  return true;
}

// The sections of a configuration string: [start, end) before each "&GUID=".
std::vector<std::pair<size_t, size_t>> Sections (const TEXT &Text)
{
  std::vector<std::pair<size_t, size_t>>  Result;
  size_t                                  Start = 0;
  for (;;) {
    size_t  Next = Text.find (u"&GUID=", Start);
    if (Next == TEXT::npos) {
      Result.emplace_back (Start, Text.size ());
      return Result;
    }
    Result.emplace_back (Start, Next);
    Start = Next + 1;
  }
}

// "&ALTCFG=<id>" right behind a section's header.
struct ALT_ID {
  bool    Present;
  UINT16  Id;
  size_t  BodyStart;   // where the section's elements begin
};

std::optional<ALT_ID> AltIdOf (const TEXT &Section, const HEADER &Header)
{
  if (!StartsWith (Section, Header.End, kAltCfg)) {
    return ALT_ID { false, 0, Header.End };
  }
  size_t  End;
  UINT64  Id;
  if (!ParseNumber (Section, Header.End + Len (kAltCfg), End, Id) || (Id > MAX_UINT16)) {
    return std::nullopt;
  }
  return ALT_ID { true, (UINT16)Id, End };
}

// ---------------------------------------------------------------------------------------------
// Drivers

// The routing finds drivers with the platform's own look-ups, not through the boot services: a
// fault injected into the module's service calls stays the module's.
std::optional<std::vector<UINT8>> DevicePathOf (EFI_HANDLE Handle)
{
  std::optional<VOID *>  Interface = InterfaceOn (Handle, gEfiDevicePathProtocolGuid);
  if (!Interface || (*Interface == nullptr)) {
    return std::nullopt;
  }
  size_t  Size = DevicePathBytes (static_cast<const EFI_DEVICE_PATH_PROTOCOL *> (*Interface));
  if (Size == 0) {
    return std::nullopt;
  }
  const UINT8  *Bytes = static_cast<const UINT8 *> (*Interface);
  return std::vector<UINT8> (Bytes, Bytes + Size);
}

// The handle whose device path is the whole PATH (the first in handle order).
EFI_HANDLE DriverByPath (const std::vector<UINT8> &Path)
{
  for (EFI_HANDLE Handle : Handles (&gEfiDevicePathProtocolGuid)) {
    std::optional<std::vector<UINT8>>  Bytes = DevicePathOf (Handle);
    if (Bytes && (*Bytes == Path)) {
      return Handle;
    }
  }
  return nullptr;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL *AccessOf (EFI_HANDLE Handle)
{
  std::optional<VOID *>  Interface = (Handle == nullptr) ? std::nullopt : InterfaceOn (Handle, gEfiHiiConfigAccessProtocolGuid);
  return Interface ? static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *> (*Interface) : nullptr;
}

// A pool copy of Text for the caller to free; null when the pool is exhausted.
EFI_STRING ToPool (const TEXT &Text)
{
  VOID  *Buffer = nullptr;
  if (EFI_ERROR (BootServices ()->AllocatePool (EfiBootServicesData, (Text.size () + 1) * sizeof (CHAR16), &Buffer))) {
    return nullptr;
  }
  std::memcpy (Buffer, Text.c_str (), (Text.size () + 1) * sizeof (CHAR16));
  return static_cast<EFI_STRING> (Buffer);
}

// ---------------------------------------------------------------------------------------------
// Defaults from the forms

// The elements a request names: byte ranges, or names for name/value stores. None: everything.
struct REQUESTED {
  std::vector<std::pair<UINT64, UINT64>>  Ranges;   // offset, width
  std::set<TEXT>                          Names;
  // The ranges by offset, each with the farthest end of it and the ones before it: a form of
  // thousands of questions asks once per question.
  std::vector<std::pair<UINT64, UINT64>>  Reach;    // offset, farthest end so far

  bool All () const { return Ranges.empty () && Names.empty (); }

  void Index ()
  {
    Reach.clear ();
    for (const auto &Range : Ranges) {
      Reach.emplace_back (Range.first, Range.first + Range.second);
    }
    std::sort (Reach.begin (), Reach.end ());
    for (size_t At = 1; At < Reach.size (); At++) {
      Reach[At].second = std::max (Reach[At].second, Reach[At - 1].second);
    }
  }

  // Some range holds Offset .. Offset + Width: among those that start at or below Offset, the
  // farthest end reaches its end.
  bool HasRange (UINT64 Offset, UINT64 Width) const
  {
    auto  Behind = std::upper_bound (Reach.begin (), Reach.end (), std::make_pair (Offset, UINT64 (~0ull)));
    return (Behind != Reach.begin ()) && (Offset + Width <= std::prev (Behind)->second);
  }
};

// One "&OFFSET=<n>&WIDTH=<n>" element at At; End is behind the width. Lenient reads its numbers
// as OVMF's routing does (ParseLenientNumber).
bool ParseBlockName (const TEXT &Text, size_t At, UINT64 &Offset, UINT64 &Width, size_t &End, bool Lenient)
{
  auto  Number = [&] (size_t From, UINT64 &Value) {
    return Lenient ? ParseLenientNumber (Text, From, End, Value) : ParseNumber (Text, From, End, Value);
  };
  return StartsWith (Text, At, kOffset) && Number (At + Len (kOffset), Offset) && StartsWith (Text, End, kWidth) &&
         Number (End + Len (kWidth), Width) && (Offset + Width >= Offset);
}

REQUESTED RequestedElements (const TEXT &Section, const HEADER &Header)
{
  REQUESTED  Requested;
  for (size_t At = Header.End; At < Section.size ();) {
    size_t  End;
    UINT64  Offset;
    UINT64  Width;
    if (ParseBlockName (Section, At, Offset, Width, End, mBlockToConfigMode == BLOCK_TO_CONFIG_MODE::Lenient)) {
      Requested.Ranges.emplace_back (Offset, Width);
      At = End;
      continue;
    }
    size_t  NameEnd = Section.find_first_of (u"&=", At + 1);
    NameEnd = (NameEnd == TEXT::npos) ? Section.size () : NameEnd;
    Requested.Names.insert (Section.substr (At + 1, NameEnd - At - 1));
    At = ValueEnd (Section, (NameEnd < Section.size ()) ? NameEnd + 1 : NameEnd);
  }
  Requested.Index ();
  return Requested;
}

// A varstore opcode as the routing reads it.
struct VARSTORE {
  UINT16    Id;
  EFI_GUID  Guid;
  TEXT      Name;        // empty for name/value stores, whose headers carry an empty NAME
  bool      NameValue;
  UINT16    Size;        // 0 for name/value stores
};

// The varstore that an opcode of Length bytes declares, when it is one and its fields (its name
// up to the terminator included) lie inside it.
std::optional<VARSTORE> ReadVarStore (const UINT8 *Op, UINTN Length)
{
  auto Named = [] (UINT16 Id, const EFI_GUID &Guid, UINT16 Size, const UINT8 *Name, size_t Room) -> std::optional<VARSTORE> {
    const void  *End = std::memchr (Name, 0, Room);
    if (End == nullptr) {
      return std::nullopt;
    }
    return VARSTORE { Id, Guid, TEXT (Name, static_cast<const UINT8 *> (End)), false, Size };
  };
  switch (Op[0]) {
    case EFI_IFR_VARSTORE_OP: {
      auto  *VarStore = reinterpret_cast<const EFI_IFR_VARSTORE *> (Op);
      if (Length < sizeof (EFI_IFR_VARSTORE)) {
        return std::nullopt;
      }
      return Named (VarStore->VarStoreId, VarStore->Guid, VarStore->Size, VarStore->Name, Length - offsetof (EFI_IFR_VARSTORE, Name));
    }
    case EFI_IFR_VARSTORE_EFI_OP: {
      auto  *VarStore = reinterpret_cast<const EFI_IFR_VARSTORE_EFI *> (Op);
      if (Length < sizeof (EFI_IFR_VARSTORE_EFI)) {
        return std::nullopt;
      }
      return Named (VarStore->VarStoreId, VarStore->Guid, VarStore->Size, VarStore->Name, Length - offsetof (EFI_IFR_VARSTORE_EFI, Name));
    }
    case EFI_IFR_VARSTORE_NAME_VALUE_OP: {
      auto  *VarStore = reinterpret_cast<const EFI_IFR_VARSTORE_NAME_VALUE *> (Op);
      if (Length < sizeof (EFI_IFR_VARSTORE_NAME_VALUE)) {
        return std::nullopt;
      }
      return VARSTORE { VarStore->VarStoreId, VarStore->Guid, TEXT (), true, 0 };
    }
    default:
      return std::nullopt;
  }
}

// Calls Visit (opcode, length) for each opcode of a form package, up to the first one that does
// not lie inside the package.
template <typename VISIT>
void ForEachOpCode (const Hii::PACKAGE &Form, VISIT &&Visit)
{
  for (UINTN Position = sizeof (EFI_HII_PACKAGE_HEADER); Position + sizeof (EFI_IFR_OP_HEADER) <= Form.Length;) {
    const UINT8  *Op    = Form.Data + Position;
    UINTN        Length = Op[1] & EFI_IFR_LENGTH_MASK;
    if ((Length < sizeof (EFI_IFR_OP_HEADER)) || (Length > Form.Length - Position)) {
      return;
    }
    Visit (Op, Length);
    Position += Length;
  }
}

UINT64 ReadValue (const UINT8 *Bytes, size_t Size)
{
  UINT64  Value = 0;
  std::memcpy (&Value, Bytes, std::min<size_t> (Size, sizeof (Value)));
  return Value;
}

// A question of one store as the registered forms declare it, with what they say of its defaults.
struct QUESTION {
  UINT8                     OpCode;
  UINT16                    Info;          // offset, or the string id of the name
  UINTN                     Width;
  UINTN                     Depth;         // scope depth the question opened at
  TEXT                      Name;          // of a name/value question
  std::map<UINT16, UINT64>  Flagged;       // from option and check box flags
  std::map<UINT16, UINT64>  Explicit;      // from default opcodes, which take precedence
  std::optional<UINT64>     FirstOption;   // a one-of's
  UINT64                    Minimum = 0;   // a numeric's MinValue

  // Its default for a default store: the store's own, else the standard one, else a one-of's
  // first option or a numeric's minimum, as OVMF's routing gives them.
  UINT64 DefaultFor (UINT16 Id) const
  {
    for (UINT16 Each : { Id, UINT16 (EFI_HII_DEFAULT_CLASS_STANDARD) }) {
      if (auto Found = Explicit.find (Each); Found != Explicit.end ()) {
        return Found->second;
      }
      if (auto Found = Flagged.find (Each); Found != Flagged.end ()) {
        return Found->second;
      }
    }
    return FirstOption.value_or (Minimum);
  }
};

// What the forms registered for a driver declare for the store one header names.
struct STORE_FORM {
  bool                   Found = false;
  bool                   NameValue = false;
  std::set<UINT16>       DefaultIds = { EFI_HII_DEFAULT_CLASS_STANDARD };
  std::vector<QUESTION>  Questions;     // in form order, each lying inside the store
};

// Adds what one form package declares for the store of Header to Form.
void WalkForm (const Hii::PACKAGE &Package, const HEADER &Header, EFI_HII_HANDLE PackageList, STORE_FORM &Form)
{
  std::map<UINT16, UINT16>  Stores;   // id, size (0 for name/value)
  std::optional<QUESTION>   Question;
  std::vector<QUESTION>     Done;
  UINTN                     Depth = 0;

  ForEachOpCode (Package, [&] (const UINT8 *Op, UINTN Length) {
    bool  Scope = (Op[1] & EFI_IFR_SCOPE_BIT) != 0;
    switch (Op[0]) {
      case EFI_IFR_DEFAULTSTORE_OP:
        if (Length >= sizeof (EFI_IFR_DEFAULTSTORE)) {
          Form.DefaultIds.insert (UINT16 (reinterpret_cast<const EFI_IFR_DEFAULTSTORE *> (Op)->DefaultId));
        }
        break;

      case EFI_IFR_VARSTORE_OP:
      case EFI_IFR_VARSTORE_EFI_OP:
      case EFI_IFR_VARSTORE_NAME_VALUE_OP: {
        auto  Store = ReadVarStore (Op, Length);
        if (Store && (std::memcmp (&Store->Guid, &Header.Guid, sizeof (EFI_GUID)) == 0) && (Store->Name == Header.Name)) {
          Stores[Store->Id] = Store->Size;
          Form.Found        = true;
          Form.NameValue    = Store->NameValue;
        }
        break;
      }

      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_CHECKBOX_OP: {
        auto  *Common = reinterpret_cast<const EFI_IFR_QUESTION_HEADER *> (Op + sizeof (EFI_IFR_OP_HEADER));
        if (Question || (Length < sizeof (EFI_IFR_CHECKBOX)) || (Stores.count (UINT16 (Common->VarStoreId)) == 0)) {
          break;
        }
        UINT8     Flags = Op[offsetof (EFI_IFR_CHECKBOX, Flags)];
        QUESTION  New {};
        New.OpCode = Op[0];
        New.Info   = Common->VarStoreInfo.VarOffset;
        New.Depth  = Depth;
        if (Op[0] == EFI_IFR_CHECKBOX_OP) {
          // A check box always has a standard and a manufacturing default: its flags.
          New.Width = 1;
          New.Flagged[EFI_HII_DEFAULT_CLASS_STANDARD]      = (Flags & EFI_IFR_CHECKBOX_DEFAULT) ? 1 : 0;
          New.Flagged[EFI_HII_DEFAULT_CLASS_MANUFACTURING] = (Flags & EFI_IFR_CHECKBOX_DEFAULT_MFG) ? 1 : 0;
        } else {
          New.Width = (UINTN)1 << (Flags & EFI_IFR_NUMERIC_SIZE);
          if (Length >= offsetof (EFI_IFR_NUMERIC, data) + New.Width) {
            New.Minimum = ReadValue (Op + offsetof (EFI_IFR_NUMERIC, data), New.Width);
          }
        }
        UINT16  Size = Stores.at (UINT16 (Common->VarStoreId));
        if (Form.NameValue) {
          auto  Name = Hii::FindString (PackageList, New.Info, nullptr);
          if (!Name) {
            break;
          }
          New.Name = *Name;
        } else if (New.Info + New.Width > Size) {
          break;
        }
        if (Scope) {
          Question = New;
        } else {
          Done.push_back (New);
        }
        break;
      }

      case EFI_IFR_ONE_OF_OPTION_OP: {
        auto  *Option = reinterpret_cast<const EFI_IFR_ONE_OF_OPTION *> (Op);
        if (Question && (Question->OpCode == EFI_IFR_ONE_OF_OP) && (Length >= offsetof (EFI_IFR_ONE_OF_OPTION, Value)) &&
            (Option->Type <= EFI_IFR_TYPE_BOOLEAN))
        {
          UINT64  Value = ReadValue (Op + offsetof (EFI_IFR_ONE_OF_OPTION, Value), Length - offsetof (EFI_IFR_ONE_OF_OPTION, Value));
          if (!Question->FirstOption) {
            Question->FirstOption = Value;
          }
          if (Option->Flags & EFI_IFR_OPTION_DEFAULT) {
            Question->Flagged[EFI_HII_DEFAULT_CLASS_STANDARD] = Value;
          }
          if (Option->Flags & EFI_IFR_OPTION_DEFAULT_MFG) {
            Question->Flagged[EFI_HII_DEFAULT_CLASS_MANUFACTURING] = Value;
          }
        }
        break;
      }

      case EFI_IFR_DEFAULT_OP: {
        auto  *Default = reinterpret_cast<const EFI_IFR_DEFAULT *> (Op);
        if (Question && (Length > offsetof (EFI_IFR_DEFAULT, Value)) && (Default->Type <= EFI_IFR_TYPE_BOOLEAN)) {
          Question->Explicit[UINT16 (Default->DefaultId)] = ReadValue (Op + offsetof (EFI_IFR_DEFAULT, Value), Length - offsetof (EFI_IFR_DEFAULT, Value));
        }
        break;
      }

      case EFI_IFR_END_OP:
        if (Depth > 0) {
          Depth--;
        }
        if (Question && (Depth == Question->Depth)) {
          Done.push_back (*Question);
          Question.reset ();
        }
        break;

      default:
        break;
    }
    if (Scope) {
      Depth++;
    }
  });
  Form.Questions.insert (Form.Questions.end (), Done.begin (), Done.end ());
}

// What the forms registered for Driver declare for the store of Header.
STORE_FORM FormOf (const HEADER &Header, EFI_HANDLE Driver)
{
  STORE_FORM  Form;
  for (EFI_HII_HANDLE List : Hii::PackageLists ()) {
    if (Hii::DriverOf (List) != Driver) {
      continue;
    }
    std::vector<UINT8>  Exported = Hii::Export (List);
    for (const Hii::PACKAGE &Package : Hii::Packages (Exported)) {
      if (Package.Type == EFI_HII_PACKAGE_FORMS) {
        WalkForm (Package, Header, List, Form);
      }
    }
  }
  return Form;
}

// The request the forms make of a bare header: one block (or name) per question of the store,
// in form order, as OVMF's routing completes one. Empty when the forms know no such store.
TEXT CompletedRequest (const TEXT &Section, const HEADER &Header, EFI_HANDLE Driver)
{
  STORE_FORM  Form = FormOf (Header, Driver);
  TEXT        Elements;
  for (const QUESTION &Question : Form.Questions) {
    Elements += Form.NameValue ? u"&" + Question.Name : kOffset + HexDigits (Question.Info, 4) + kWidth + HexDigits (Question.Width, 4);
  }
  return Elements.empty () ? TEXT () : Section.substr (0, Header.End) + Elements;
}

// The "&ALTCFG=" sections to put behind Response, a driver's answer to Request (one section):
// for every store the response holds, one section per default store of the forms, with the
// default of every requested question.
TEXT DefaultSections (const TEXT &Response, const REQUESTED &Requested)
{
  TEXT                                          Added;
  std::set<std::pair<TEXT, UINT16>>             Present;
  std::vector<std::pair<HEADER, TEXT>>          Stores;
  for (const auto &[Start, End] : Sections (Response)) {
    TEXT    Section = Response.substr (Start, End - Start);
    HEADER  Header;
    if (!ParseHeader (Section, Header)) {
      continue;
    }
    TEXT  HeaderText = Section.substr (0, Header.End);
    auto  Alt        = AltIdOf (Section, Header);
    if (Alt && Alt->Present) {
      // The driver gave this one itself.
      Present.insert ({ HeaderText, Alt->Id });
    } else if (Alt) {
      Stores.emplace_back (Header, HeaderText);
    }
  }
  for (const auto &[Header, HeaderText] : Stores) {
    EFI_HANDLE  Driver = DriverByPath (Header.Path);
    if (Driver == nullptr) {
      continue;
    }
    STORE_FORM             Form = FormOf (Header, Driver);
    std::vector<QUESTION>  Asked;
    for (const QUESTION &Question : Form.Questions) {
      bool  Wanted = Requested.All () || (Form.NameValue ? (Requested.Names.count (Question.Name) != 0)
                                                         : Requested.HasRange (Question.Info, Question.Width));
      if (Wanted) {
        Asked.push_back (Question);
      }
    }
    for (UINT16 Id : Form.DefaultIds) {
      if (Asked.empty () || (Present.count ({ HeaderText, Id }) != 0)) {
        continue;
      }
      Added += u"&" + HeaderText + kAltCfg + HexDigits (Id, 4);
      for (const QUESTION &Question : Asked) {
        std::vector<UINT8>  Value (Question.Width, 0);
        UINT64              Default = Question.DefaultFor (Id);
        std::memcpy (Value.data (), &Default, std::min<size_t> (Value.size (), sizeof (Default)));
        if (Form.NameValue) {
          Added += u"&" + Question.Name + u"=";
        } else {
          Added += kOffset + HexDigits (Question.Info, 4) + kWidth + HexDigits (Question.Width, 4) + kValue;
        }
        Added += HexValueOf (Value.data (), Value.size ());
      }
    }
  }
  return Added;
}

// Where a driver's Progress points inside the Section it was given; nullopt when it points at
// the section's end or outside it.
std::optional<size_t> ProgressIn (const TEXT &Section, const CHAR16 *Progress)
{
  bool  Inside = (Progress >= Section.data ()) && (Progress < Section.data () + Section.size ());
  return Inside ? std::optional<size_t> ((size_t)(Progress - Section.data ())) : std::nullopt;
}

// Where a section's driver stopped, for the Progress of the routing's answer.
struct STOP {
  std::optional<size_t>  At;        // inside the section; none: at its start
  bool                   Lost = false;   // the driver stopped in a request the routing made itself: no place to give
};

// Hands each section of String to the configuration access protocol its PATH names:
// Call (Access, Section, Header, Stop) answers a status and, on failure, where the driver
// stopped. On failure Progress points where OVMF's routing points: at a malformed section (at the
// "&" before it, unless it is the first), at the section whose driver is missing, at the place a
// driver stopped inside its section, else at that section; null where it stopped in a request the
// routing made. Alternative configurations are offers, neither requests nor settings: they are
// passed over.
template <typename CALL>
EFI_STATUS RouteSections (const CHAR16 *String, EFI_STRING *Progress, CALL &&Call)
{
  TEXT  Text (String);
  auto  At = [String] (size_t Offset) { return const_cast<EFI_STRING> (String) + Offset; };
  *Progress = At (0);
  for (const auto &[Start, End] : Sections (Text)) {
    TEXT    Section = Text.substr (Start, End - Start);
    HEADER  Header;
    auto    Alt = ParseHeader (Section, Header) ? AltIdOf (Section, Header) : std::nullopt;
    if (!Alt) {
      *Progress = At ((Start == 0) ? 0 : Start - 1);
      return EFI_INVALID_PARAMETER;
    }
    if (Alt->Present) {
      continue;
    }
    EFI_HII_CONFIG_ACCESS_PROTOCOL  *Access = AccessOf (DriverByPath (Header.Path));
    if (Access == nullptr) {
      *Progress = At (Start);
      return EFI_NOT_FOUND;
    }
    STOP        Stop;
    EFI_STATUS  Status = Call (Access, Section, Header, Stop);
    if (EFI_ERROR (Status)) {
      *Progress = Stop.Lost ? nullptr : At (Start + Stop.At.value_or (0));
      return Status;
    }
  }
  *Progress = At (Text.size ());
  return EFI_SUCCESS;
}

// An "&OFFSET=" element that no "&WIDTH=" follows: OVMF's routing refuses such a request itself.
std::optional<size_t> BlockWithoutWidth (const TEXT &Section, const HEADER &Header)
{
  for (size_t At = Section.find (kOffset, Header.End); At != TEXT::npos; At = Section.find (kOffset, At + 1)) {
    if (!StartsWith (Section, ValueEnd (Section, At + Len (kOffset)), kWidth)) {
      return At;
    }
  }
  return std::nullopt;
}

// Calls a driver's ExtractConfig for one request section and appends its answer and the default
// sections to Results. A bare header is completed from the forms first when the platform does so.
EFI_STATUS ExtractSection (
  EFI_HII_CONFIG_ACCESS_PROTOCOL  *Access,
  const TEXT                      &Section,
  const HEADER                    &Header,
  TEXT                            &Results,
  STOP                            &Stop)
{
  TEXT  Request = Section;
  if ((Section.size () == Header.End) && (mBareHeaderMode == BARE_HEADER_MODE::FromForm)) {
    TEXT  Completed = CompletedRequest (Section, Header, DriverByPath (Header.Path));
    if (!Completed.empty ()) {
      Request   = Completed;
      Stop.Lost = true;
    }
  }
  if (auto Unwidthed = BlockWithoutWidth (Section, Header)) {
    Stop.At = *Unwidthed;
    return EFI_INVALID_PARAMETER;
  }
  TEXT        Given    = Request;
  EFI_STRING  Progress = nullptr;
  EFI_STRING  Answer   = nullptr;
  EFI_STATUS  Status   = Access->ExtractConfig (Access, Given.data (), &Progress, &Answer);
  if (EFI_ERROR (Status)) {
    Stop.At = ProgressIn (Given, Progress);
    return Status;
  }
  if (Answer != nullptr) {
    TEXT  Response (Answer);
    BootServices ()->FreePool (Answer);
    if (!Response.empty ()) {
      if (!Results.empty ()) {
        Results += u"&";
      }
      HEADER  Parsed;
      ParseHeader (Request, Parsed);
      Results += Response + DefaultSections (Response, RequestedElements (Request, Parsed));
    }
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The protocol

EFI_STATUS EFIAPI ExtractConfig (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL  *This,
  IN CONST EFI_STRING                       Request,
  OUT EFI_STRING                            *Progress,
  OUT EFI_STRING                            *Results)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("ExtractConfig", &Refusal)) {
    return Refusal;
  }
  if ((This == nullptr) || (Progress == nullptr) || (Results == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Request == nullptr) {
    *Progress = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  TEXT        Collected;
  EFI_STRING  Stopped;
  EFI_STATUS  Status = RouteSections (Request, &Stopped, [&Collected] (EFI_HII_CONFIG_ACCESS_PROTOCOL *Access, const TEXT &Section, const HEADER &Header, STOP &Stop) {
    return ExtractSection (Access, Section, Header, Collected, Stop);
  });
  *Progress = Stopped;
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_STRING  Out = ToPool (Collected);
  if (Out == nullptr) {
    *Progress = Request;
    return EFI_OUT_OF_RESOURCES;
  }
  *Results = Out;
  return EFI_SUCCESS;
}

// TRUE when a package list holds a form package that declares a varstore.
bool HasStores (EFI_HII_HANDLE List)
{
  std::vector<UINT8>  Exported = Hii::Export (List);
  bool                Found    = false;
  for (const Hii::PACKAGE &Package : Hii::Packages (Exported)) {
    if (Package.Type == EFI_HII_PACKAGE_FORMS) {
      ForEachOpCode (Package, [&] (const UINT8 *Op, UINTN Length) { Found = Found || ReadVarStore (Op, Length).has_value (); });
    }
  }
  return Found;
}

EFI_STATUS EFIAPI ExportConfig (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL  *This,
  OUT EFI_STRING                            *Results)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("ExportConfig", &Refusal)) {
    return Refusal;
  }
  if ((This == nullptr) || (Results == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Every driver whose forms declare a store is asked once, without a request, for all it has,
  // in the order the database lists their package lists; one that refuses is left out.
  TEXT                  Collected;
  std::set<EFI_HANDLE>  Asked;
  for (EFI_HII_HANDLE List : Hii::PackageLists ()) {
    EFI_HANDLE                      Driver = Hii::DriverOf (List);
    EFI_HII_CONFIG_ACCESS_PROTOCOL  *Access = AccessOf (Driver);
    if ((Access == nullptr) || !DevicePathOf (Driver) || !HasStores (List) || !Asked.insert (Driver).second) {
      continue;
    }
    EFI_STRING  Progress = nullptr;
    EFI_STRING  Answer   = nullptr;
    if (EFI_ERROR (Access->ExtractConfig (Access, nullptr, &Progress, &Answer)) || (Answer == nullptr)) {
      continue;
    }
    TEXT  Response (Answer);
    BootServices ()->FreePool (Answer);
    if (!Response.empty ()) {
      Collected += (Collected.empty () ? u"" : u"&") + Response + DefaultSections (Response, REQUESTED {});
    }
  }
  if (Collected.empty ()) {
    *Results = nullptr;
    return EFI_SUCCESS;
  }
  EFI_STRING  Out = ToPool (Collected);
  if (Out == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Results = Out;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RouteConfig (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL  *This,
  IN CONST EFI_STRING                       Configuration,
  OUT EFI_STRING                            *Progress)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("RouteConfig", &Refusal)) {
    return Refusal;
  }
  if ((This == nullptr) || (Progress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Configuration == nullptr) {
    *Progress = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  return RouteSections (Configuration, Progress, [] (EFI_HII_CONFIG_ACCESS_PROTOCOL *Access, const TEXT &Section, const HEADER &, STOP &Stop) {
    TEXT        Copy           = Section;
    EFI_STRING  AccessProgress = nullptr;
    EFI_STATUS  Status         = Access->RouteConfig (Access, Copy.data (), &AccessProgress);
    Stop.At = ProgressIn (Copy, AccessProgress);
    return Status;
  });
}
// The bytes of a VALUE, least significant first, at most Width of them; the block's bytes behind
// them are zeros (Strict) or ValueFill (Lenient). Strict refuses an empty value, a character that
// is no hex digit and more bytes than Width. Lenient reads such a character as the digit 0, keeps
// the low Width bytes of a longer value and gives the bytes behind a shorter one as OVMF's routing
// does: it decodes the value into a zeroed buffer of one byte per two digits plus one (an odd
// count rounded down) and copies Width bytes from there, reading past that buffer into its pool
// (0xAF there: its debug build's fill). Only an empty value is still refused.
constexpr UINT8 kOvmfPoolFill = 0xAF;

std::optional<std::vector<UINT8>> ValueBytes (TEXT Digits, UINT64 Width)
{
  bool    Lenient = (mConfigToBlockMode == CONFIG_TO_BLOCK_MODE::Lenient);
  size_t  Decoded = Digits.size () / 2 + 1;
  if (Digits.empty ()) {
    return std::nullopt;
  }
  if ((Digits.size () % 2) != 0) {
    Digits.insert (Digits.begin (), u'0');
  }
  if (Lenient) {
    for (char16_t &Digit : Digits) {
      Digit = (HexValue (Digit) < 0) ? u'0' : Digit;
    }
  }
  std::vector<UINT8>  Bytes;
  if (!ParseBytes (Digits, 0, Digits.size (), Bytes) || (!Lenient && (Bytes.size () > Width))) {
    return std::nullopt;
  }
  std::reverse (Bytes.begin (), Bytes.end ());
  if (Lenient && (Bytes.size () < Decoded)) {
    Bytes.resize (Decoded, 0);
  }
  if (Bytes.size () > Width) {
    Bytes.resize (Width);
  }
  return Bytes;
}

EFI_STATUS EFIAPI BlockToConfig (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL  *This,
  IN CONST EFI_STRING                       ConfigRequest,
  IN CONST UINT8                            *Block,
  IN CONST UINTN                            BlockSize,
  OUT EFI_STRING                            *Config,
  OUT EFI_STRING                            *Progress)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("BlockToConfig", &Refusal)) {
    return Refusal;
  }
  if ((This == nullptr) || (Progress == nullptr) || (Config == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = ConfigRequest;
  if ((ConfigRequest == nullptr) || (Block == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  TEXT    Request (ConfigRequest);
  HEADER  Header;
  if (!ParseHeader (Request, Header)) {
    return EFI_INVALID_PARAMETER;
  }
  bool  Lenient = (mBlockToConfigMode == BLOCK_TO_CONFIG_MODE::Lenient);
  TEXT  Out     = Request.substr (0, Header.End);
  for (size_t At = Header.End; At < Request.size ();) {
    UINT64  Offset;
    UINT64  Width;
    size_t  End;
    if (Lenient && (At + 1 == Request.size ()) && (Request[At] == u'&')) {
      // A lone "&" behind the last block stays in the answer.
      Out += u"&";
      break;
    }
    if (!ParseBlockName (Request, At, Offset, Width, End, Lenient)) {
      *Progress = ConfigRequest + At;
      return EFI_INVALID_PARAMETER;
    }
    if (Offset + Width > BlockSize) {
      // Behind the block that does not fit, as OVMF's routing points.
      *Progress = ConfigRequest + End;
      return EFI_DEVICE_ERROR;
    }
    // A width of 0 asks for nothing and gets an empty value.
    Out += Request.substr (At, End - At) + kValue + HexValueOf (Block + Offset, Width);
    At = End;
  }
  EFI_STRING  Result = ToPool (Out);
  if (Result == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Config   = Result;
  *Progress = ConfigRequest + Request.size ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigToBlock (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL  *This,
  IN CONST EFI_STRING                       ConfigResp,
  IN OUT UINT8                              *Block,
  IN OUT UINTN                              *BlockSize,
  OUT EFI_STRING                            *Progress)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("ConfigToBlock", &Refusal)) {
    return Refusal;
  }
  if ((This == nullptr) || (Progress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = ConfigResp;
  if ((ConfigResp == nullptr) || (BlockSize == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  TEXT    Response (ConfigResp);
  HEADER  Header;
  if (!ParseHeader (Response, Header)) {
    return EFI_INVALID_PARAMETER;
  }
  bool    Lenient = (mConfigToBlockMode == CONFIG_TO_BLOCK_MODE::Lenient);
  UINT64  Needed  = 0;
  for (size_t At = Header.End; At < Response.size ();) {
    UINT64  Offset;
    UINT64  Width;
    size_t  End;
    if (!ParseBlockName (Response, At, Offset, Width, End, Lenient) || ((Width == 0) && !Lenient) || !StartsWith (Response, End, kValue)) {
      *Progress = ConfigResp + At;
      return EFI_INVALID_PARAMETER;
    }
    size_t  ValueAt   = End + Len (kValue);
    size_t  ValueStop = ValueEnd (Response, ValueAt);
    // The value is a number: padded to whole bytes, laid out least significant first.
    auto    Value     = ValueBytes (Response.substr (ValueAt, ValueStop - ValueAt), Width);
    if (!Value) {
      *Progress = ConfigResp + At;
      return EFI_INVALID_PARAMETER;
    }
    if ((Block != nullptr) && (Offset + Width <= *BlockSize)) {
      std::memset (Block + Offset, Lenient ? kOvmfPoolFill : 0, Width);
      std::copy (Value->begin (), Value->end (), Block + Offset);
    }
    Needed = std::max (Needed, Offset + Width);
    At     = ValueStop;
  }
  if (Header.End == Response.size ()) {
    // A response without a block sets nothing.
    *Progress = ConfigResp + Header.End;
    return EFI_INVALID_PARAMETER;
  }
  if (Block == nullptr) {
    // OVMF's routing still tells where the last block ends, as the index of its last byte.
    *BlockSize = (Needed > 0) ? Needed - 1 : 0;
    return EFI_INVALID_PARAMETER;
  }
  *Progress = ConfigResp + Response.size ();
  if (Needed > *BlockSize) {
    *BlockSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Needed > 0) {
    // The index of the last byte written.
    *BlockSize = Needed - 1;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetAltConfig (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL  *This,
  IN CONST EFI_STRING                       ConfigResp,
  IN CONST EFI_GUID                         *Guid,
  IN CONST EFI_STRING                       Name,
  IN CONST EFI_DEVICE_PATH_PROTOCOL         *DevicePath,
  IN CONST UINT16                           *AltCfgId,
  OUT EFI_STRING                            *AltCfgResp)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("GetAltConfig", &Refusal)) {
    return Refusal;
  }
  if ((This == nullptr) || (ConfigResp == nullptr) || (AltCfgResp == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<UINT8>  Path;
  if (DevicePath != nullptr) {
    size_t  Size = DevicePathBytes (DevicePath);
    if (Size == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Path.assign (reinterpret_cast<const UINT8 *> (DevicePath), reinterpret_cast<const UINT8 *> (DevicePath) + Size);
  }
  TEXT  Text (ConfigResp);
  for (const auto &[Start, End] : Sections (Text)) {
    TEXT    Section = Text.substr (Start, End - Start);
    HEADER  Header;
    auto    Alt = ParseHeader (Section, Header) ? AltIdOf (Section, Header) : std::nullopt;
    if (!Alt) {
      return EFI_INVALID_PARAMETER;
    }
    if (((Guid != nullptr) && (std::memcmp (&Header.Guid, Guid, sizeof (EFI_GUID)) != 0)) ||
        ((Name != nullptr) && (Header.Name != TEXT (Name))) || ((DevicePath != nullptr) && (Header.Path != Path)))
    {
      continue;
    }
    bool  Wanted = (AltCfgId == nullptr) ? !Alt->Present : (Alt->Present && (Alt->Id == *AltCfgId));
    if (Wanted) {
      EFI_STRING  Result = ToPool (Section.substr (0, Header.End) + Section.substr (Alt->BodyStart));
      if (Result == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      *AltCfgResp = Result;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_HII_CONFIG_ROUTING_PROTOCOL  mHiiConfigRouting = {
  ExtractConfig, ExportConfig, RouteConfig, BlockToConfig, ConfigToBlock, GetAltConfig
};

}  // namespace

void StartHiiConfigRouting ()
{
  mConfigToBlockMode = CONFIG_TO_BLOCK_MODE::Strict;
  mBlockToConfigMode = BLOCK_TO_CONFIG_MODE::Strict;
  mBareHeaderMode    = BARE_HEADER_MODE::HandedOn;
  for (const char *Name : { "ExtractConfig", "ExportConfig", "RouteConfig", "BlockToConfig", "ConfigToBlock", "GetAltConfig" }) {
    DeclareService (Name);
  }
  InstallProtocol (gEfiHiiConfigRoutingProtocolGuid, &mHiiConfigRouting);
}

EFI_HII_CONFIG_ROUTING_PROTOCOL *HiiConfigRoutingProtocol ()
{
  return &mHiiConfigRouting;
}

void SetConfigToBlockMode (CONFIG_TO_BLOCK_MODE Mode)
{
  mConfigToBlockMode = Mode;
}

CONFIG_TO_BLOCK_MODE ConfigToBlockMode ()
{
  return mConfigToBlockMode;
}

void SetBlockToConfigMode (BLOCK_TO_CONFIG_MODE Mode)
{
  mBlockToConfigMode = Mode;
}

BLOCK_TO_CONFIG_MODE BlockToConfigMode ()
{
  return mBlockToConfigMode;
}

void SetBareHeaderMode (BARE_HEADER_MODE Mode)
{
  mBareHeaderMode = Mode;
}

void Choose (const PLATFORM_CHOICES &Choices)
{
  SetConfigToBlockMode (Choices.ConfigToBlock);
  SetBlockToConfigMode (Choices.BlockToConfig);
  SetBareHeaderMode (Choices.BareHeader);
}

BARE_HEADER_MODE BareHeaderMode ()
{
  return mBareHeaderMode;
}

}  // namespace Emu
