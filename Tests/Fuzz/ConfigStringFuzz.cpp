// libFuzzer target: the configuration-string operations of the HII support library that read
// text from outside the module: HiiIsConfigHdrMatch, the header-field and number decoders, the
// name/value lookups and ParseBlockRequest with IsBlockInRequest. Each result is compared with a
// plain reading of the configuration syntax written here on std::u16string.
//
// Input: a flags byte (bit 0: pass the GUID, bit 1: pass the name), the 16 GUID bytes, the store
// name (bytes up to a NUL, one character each), then the configuration text (the rest).
#include <Uefi.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Library/UefiHiiLib/HiiLibInternal.h"
#include "Tests/Fuzz/ConfigReference.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <optional>

namespace {

constexpr const char *TARGET = "ConfigStringFuzz";

using Fuzz::BYTES;
using Fuzz::Check;
using Fuzz::TEXT;

using Ref::AllHex;
using Ref::HexValue;
using Ref::NumberBytes;
using Ref::NumberValue;
using Ref::RANGE;
using Ref::ReadBlocks;
using Ref::ValueAt;

// Walks the device path node by node: each node has a type byte, a subtype byte and a 16-bit
// length, low byte first. The answer is true as soon as an end node (7F FF) with a fitting length
// is met, so 7F FF 04 00 alone passes and bytes behind the end node are not looked at. Running out
// of bytes before an end node gives false.
bool IsDevicePath (const BYTES &Path)
{
  size_t At = 0;
  while (Path.size () - At >= 4) {
    size_t Length = Path[At + 2] | (Path[At + 3] << 8);
    // A length below 4 could stop the walk from advancing. One beyond the remaining bytes would
    // push At past the end, and the unsigned subtraction in the loop condition would wrap.
    if ((Length < 4) || (Length > Path.size () - At)) {
      return false;
    }
    if ((Path[At] == 0x7F) && (Path[At + 1] == 0xFF)) {
      return true;
    }
    At += Length;
  }
  return false;
}

// --- the header -------------------------------------------------------------------------------

void CheckConstructedHeader (const EFI_GUID *Guid, const TEXT *Name)
{
  CHAR16 *Header = HiiConstructConfigHdr (Guid, (Name != nullptr) ? Name->c_str () : nullptr, nullptr);
  Check (TARGET, Header != nullptr, "HiiConstructConfigHdr without a handle failed");
  // A null argument leaves its value empty but keeps the key, so with neither given the header is
  // "GUID=&NAME=&PATH=".
  TEXT Expected = u"GUID=" + ((Guid != nullptr) ? Fuzz::HexBytes (Guid, sizeof (*Guid)) : TEXT ()) + u"&NAME=" +
                  ((Name != nullptr) ? Fuzz::HexName (*Name) : TEXT ()) + u"&PATH=";
  TEXT Text (Header);
  Check (TARGET, Text == Expected, "constructed header " + Fuzz::Narrow (Text) + " is not " + Fuzz::Narrow (Expected));
  Check (TARGET, HiiIsConfigHdrMatch (Header, Guid, (Name != nullptr) ? Name->c_str () : nullptr), "a header does not match itself");

  // What the header says decodes back to what it was built from.
  VOID *Field = nullptr;
  if (Guid != nullptr) {
    // The 5 skips "GUID=". The decoder allocates the field and the caller frees it.
    Check (TARGET, DecodeConfigHdrField (Header + 5, CONFIG_FIELD_GUID, &Field) == EFI_SUCCESS, "own GUID field not decoded");
    Check (TARGET, std::memcmp (Field, Guid, sizeof (*Guid)) == 0, "own GUID field decoded wrongly");
    FreePool (Field);
  }
  if (Name != nullptr) {
    // The GUID value is hex digits only, so the first "&NAME=" is the real key; the 6 steps over
    // it to the value.
    size_t At = Text.find (u"&NAME=") + 6;
    Check (TARGET, DecodeConfigHdrField (Header + At, CONFIG_FIELD_NAME, &Field) == EFI_SUCCESS, "own NAME field not decoded");
    Check (TARGET, TEXT (static_cast<CHAR16 *> (Field)) == *Name, "own NAME field decoded wrongly");
    FreePool (Field);
  }
  FreePool (Header);
}

// A null Guid or Name goes to the reference as null too, not as an empty string, so that both
// sides can tell a part not given from an empty one.
void CheckHeaderMatch (const TEXT &Config, const EFI_GUID *Guid, const TEXT *Name)
{
  TEXT GuidHex  = (Guid != nullptr) ? Fuzz::HexBytes (Guid, sizeof (*Guid)) : TEXT ();
  TEXT NameHex  = (Name != nullptr) ? Fuzz::HexName (*Name) : TEXT ();
  bool Expected = Ref::HeaderMatches (Config, (Guid != nullptr) ? &GuidHex : nullptr, (Name != nullptr) ? &NameHex : nullptr);
  CHAR16 *Copy   = Fuzz::PoolText (Config);
  bool   Matched = HiiIsConfigHdrMatch (Copy, Guid, (Name != nullptr) ? Name->c_str () : nullptr);
  Check (TARGET, TEXT (Copy) == Config, "HiiIsConfigHdrMatch changed its argument");
  FreePool (Copy);
  Check (TARGET, Matched == Expected, "HiiIsConfigHdrMatch says " + std::to_string (Matched) + " for " + Fuzz::Narrow (Config));
}

// Builds the expected text by lowering A to F only between a "=" and the next "&":
// "GUID=AB&NAME=0C" becomes "GUID=ab&NAME=0c", with the keys untouched. The value need not be a
// sound number, so "X=G1A" becomes "X=G1a".
void CheckLowering (const TEXT &Config)
{
  TEXT Expected = Config;
  bool InValue  = false;
  for (char16_t &Char : Expected) {
    if (Char == u'=') {
      InValue = true;
    } else if (Char == u'&') {
      InValue = false;
    } else if (InValue && (Char >= u'A') && (Char <= u'F')) {
      Char = (char16_t)(Char - u'A' + u'a');
    }
  }
  CHAR16 *Copy = Fuzz::PoolText (Config);
  // The work is done in place and the argument is returned, so Copy holds the result and is freed
  // once.
  Check (TARGET, LowerConfigHexDigits (Copy) == Copy, "LowerConfigHexDigits gave another string");
  Check (TARGET, TEXT (Copy) == Expected, "LowerConfigHexDigits: " + Fuzz::Narrow (Copy));
  FreePool (Copy);
}

// --- the decoders, at the value behind the first "=" ----------------------------------------

void CheckDecoders (const TEXT &Config)
{
  size_t Equals = Config.find (u'=');
  // Without a "=" the decoders start at the beginning of the text. With "=" as the last character
  // they start at the terminator and see an empty value.
  size_t At     = (Equals == TEXT::npos) ? 0 : Equals + 1;
  TEXT   Digits = ValueAt (Config, At);
  CHAR16 *Copy  = Fuzz::PoolText (Config);

  UINT8      *Data   = nullptr;
  UINTN      Length  = 0;
  EFI_STATUS Status  = DecodeHexNumber (Copy + At, &Data, &Length);
  auto       Number  = NumberBytes (Digits);
  Check (TARGET, (Status == EFI_SUCCESS) == Number.has_value (), "DecodeHexNumber status for " + Fuzz::Narrow (Digits));
  if (Number) {
    // Length is the number of hex digits, not of bytes; the byte count is checked through the size
    // of the pool block.
    Check (TARGET, (Length == Digits.size ()) && (std::memcmp (Data, Number->data (), Number->size ()) == 0),
           "DecodeHexNumber value of " + Fuzz::Narrow (Digits));
    Check (TARGET, Emu::PoolBlockSize (Data) == Number->size (), "DecodeHexNumber buffer size");
    FreePool (Data);
  }

  // The same digits are decoded as each kind in turn, whatever key stood before them, so a kind
  // also meets values meant for another.
  for (UINT8 Kind : { CONFIG_FIELD_GUID, CONFIG_FIELD_NAME, CONFIG_FIELD_PATH }) {
    VOID *Field = nullptr;
    Status      = DecodeConfigHdrField (Copy + At, Kind, &Field);
    bool  Sound = AllHex (Digits);
    BYTES Bytes;
    TEXT  Name;
    if (Sound && (Kind == CONFIG_FIELD_NAME)) {
      // Four digits make one code unit, and a short last group counts as the number it spells:
      // "0041004" gives 0x0041 and 0x0004.
      for (size_t Group = 0; Group < Digits.size (); Group += 4) {
        UINT32 Unit = 0;
        for (size_t Index = Group; (Index < Group + 4) && (Index < Digits.size ()); Index++) {
          Unit = (Unit << 4) | (UINT32)HexValue (Digits[Index]);
        }
        Name.push_back ((char16_t)Unit);
      }
    } else if (Sound) {
      // The size rounds up for an odd digit count, and the last digit then stands alone in the low
      // half of its byte: "ABC" gives AB 0C.
      Bytes.assign ((Digits.size () + 1) / 2, 0);
      for (size_t Index = 0; Index < Digits.size (); Index++) {
        Bytes[Index / 2] = (UINT8)((Bytes[Index / 2] << 4) | HexValue (Digits[Index]));
      }
      // A GUID needs exactly 32 digits and a path must walk to an end node, while a name has no
      // further condition than hex digits.
      Sound = (Kind == CONFIG_FIELD_GUID) ? (Digits.size () == 32) : IsDevicePath (Bytes);
    }
    Check (TARGET, (Status == EFI_SUCCESS) == Sound, "DecodeConfigHdrField kind " + std::to_string (Kind) + " status for " + Fuzz::Narrow (Digits));
    if (Status != EFI_SUCCESS) {
      continue;
    }
    if (Kind == CONFIG_FIELD_NAME) {
      // Code units of 0 end the decoded name early; what stands before must agree.
      TEXT Decoded (static_cast<CHAR16 *> (Field));
      Check (TARGET, Decoded == Name.substr (0, Name.find (u'\0')), "DecodeConfigHdrField name of " + Fuzz::Narrow (Digits));
      // The buffer counts all units, those behind an embedded zero included: "00410000" reads as
      // "A" but takes (2 + 1) * 2 = 6 bytes.
      Check (TARGET, Emu::PoolBlockSize (Field) == (Name.size () + 1) * sizeof (CHAR16), "decoded name buffer size");
    } else {
      Check (TARGET, (Emu::PoolBlockSize (Field) == Bytes.size ()) && (std::memcmp (Field, Bytes.data (), Bytes.size ()) == 0),
             "DecodeConfigHdrField bytes of " + Fuzz::Narrow (Digits));
    }
    FreePool (Field);
  }
  FreePool (Copy);
}

void CheckNameLookups (const TEXT &Config, const TEXT &Name)
{
  // The leading "&" is part of the search, so a name at the very start of the text counts as
  // missing, and the tail of a longer name does not match.
  size_t Found = Config.find (u"&" + Name + u"=");
  CHAR16 *Copy = Fuzz::PoolText (Config);

  UINT64     Value  = 0;
  EFI_STATUS Status = GetValueOfName (Copy, Name.c_str (), &Value);
  // The 2 accounts for the "&" and "=" around the name.
  auto       Expected = (Found == TEXT::npos) ? std::nullopt : NumberValue (ValueAt (Config, Found + Name.size () + 2), sizeof (UINT64));
  Check (TARGET, (Status == EFI_SUCCESS) == Expected.has_value (), "GetValueOfName status");
  Check (TARGET, !Expected || (Value == *Expected), "GetValueOfName value");

  UINTN Size = 0;
  Status     = GetStringSizeOfName (Copy, Name.c_str (), &Size);
  if (Found == TEXT::npos) {
    Check (TARGET, Status == EFI_NOT_FOUND, "GetStringSizeOfName of a missing name");
  } else {
    TEXT Digits = ValueAt (Config, Found + Name.size () + 2);
    Check (TARGET, (Status == EFI_SUCCESS) == AllHex (Digits), "GetStringSizeOfName status");
    if (Status == EFI_SUCCESS) {
      size_t Characters = 0;
      // Counting stops at the first zero unit, unlike the decoded name's buffer size above:
      // "00410000" gives one character and a Size of 4, "00410042" gives two and 6.
      while ((Characters * 4 < Digits.size ()) && (NumberValue (Digits.substr (Characters * 4, 4), 2).value_or (0) != 0)) {
        Characters++;
      }
      Check (TARGET, Size == (Characters + 1) * sizeof (CHAR16), "GetStringSizeOfName size");
    }
  }
  FreePool (Copy);
}

// --- blocks -----------------------------------------------------------------------------------

// ParseBlockRequest is held against Ref::ReadBlocks: from the first "&OFFSET=", each
// "&OFFSET=<n>&WIDTH=<n>&VALUE=<n>" in turn, offsets and widths of 16 bits.
void CheckBlocks (const TEXT &Config)
{
  std::vector<RANGE> Ranges;
  BYTES              Expected;
  bool               Sound = ReadBlocks (Config, Ranges, Expected);

  CHAR16     *Copy      = Fuzz::PoolText (Config);
  LIST_ENTRY *BlockList = nullptr;
  UINT8      *Image     = nullptr;
  EFI_STATUS Status     = ParseBlockRequest (Copy, &BlockList, &Image);
  // The text is freed before the results are read, so neither the list nor the image may point
  // into it.
  FreePool (Copy);
  Check (TARGET, (Status == EFI_SUCCESS) == Sound, "ParseBlockRequest status " + Fuzz::StatusText (Status) + " for " + Fuzz::Narrow (Config));
  if (Status != EFI_SUCCESS) {
    return;
  }

  // The image holds the values where the blocks put them and zeros elsewhere.
  UINTN ImageSize = Emu::PoolBlockSize (Image).value_or (0);
  Check (TARGET, ImageSize >= Expected.size (), "image smaller than its blocks");
  Check (TARGET, std::equal (Expected.begin (), Expected.end (), Image), "image bytes differ");
  for (UINTN Index = Expected.size (); Index < ImageSize; Index++) {
    Check (TARGET, Image[Index] == 0, "image not zero behind its blocks");
  }

  // The list: ascending, neither overlapping nor touching, and covering only what was given.
  std::vector<bool> Given (0x20000, false);
  for (const RANGE &Range : Ranges) {
    // With 16-bit offsets and widths a range ends at 0xFFFF + 0xFFFF = 0x1FFFE at most, which fits
    // the 0x20000 flags.
    std::fill (Given.begin () + Range.Offset, Given.begin () + Range.Offset + Range.Width, true);
  }
  size_t PreviousEnd = 0;
  // The first block may start at offset 0, which is not greater than the initial PreviousEnd of 0,
  // so it is exempt from the order check.
  bool   First       = true;
  for (LIST_ENTRY *Link = GetFirstNode (BlockList); !IsNull (BlockList, Link); Link = GetNextNode (BlockList, Link)) {
    const REQUEST_BLOCK *Block = BASE_CR (Link, REQUEST_BLOCK, Entry);
    // The comparison is strict: after a block covering bytes 0 to 3 the next may start at 5 but
    // not at 4, as touching blocks must have been merged.
    Check (TARGET, First || (Block->Offset > PreviousEnd), "blocks out of order, overlapping or touching");
    for (size_t Index = Block->Offset; Index < (size_t)Block->Offset + Block->Width; Index++) {
      Check (TARGET, Given[Index], "a block covers a byte no element gave");
    }
    PreviousEnd = (size_t)Block->Offset + Block->Width;
    First       = false;
  }
  // Every given range (within a 16-bit store) lies inside one block.
  for (const RANGE &Range : Ranges) {
    // A range of offset 0xFFF0 and width 0x0F ends at 0xFFFF and is looked up; width 0x20 ends at
    // 0x10010 and is skipped.
    if (Range.Offset + Range.Width <= MAX_UINT16) {
      Check (TARGET, IsBlockInRequest (BlockList, (UINT16)Range.Offset, (UINT16)Range.Width), "a given range is in no block");
    }
  }
  FreePool (Image);
  FreeBlockList (BlockList);
}

}  // namespace

// The input is consumed in declaration order, so moving one of these reads changes what existing
// corpus files mean. Name is read even when its flag is clear, because the name lookups use it
// regardless of the flags.
extern "C" int LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  Fuzz::INPUT In (Data, Size);
  UINT8       Flags = In.Byte ();
  EFI_GUID    Guid  = In.Guid ();
  TEXT Name   = In.Text ();
  TEXT Config = In.Text ();

  Fuzz::SharedPlatform ();
  const EFI_GUID *GuidArgument = (Flags & 1) ? &Guid : nullptr;
  const TEXT     *NameArgument = (Flags & 2) ? &Name : nullptr;
  CheckConstructedHeader (GuidArgument, NameArgument);
  CheckHeaderMatch (Config, GuidArgument, NameArgument);
  CheckLowering (Config);
  CheckDecoders (Config);
  CheckNameLookups (Config, Name);
  CheckBlocks (Config);
  // Comes last, once each helper has freed the buffers it took; a new helper must do the same and
  // be called before this line.
  Fuzz::ExpectPlatformClean (TARGET);
  return 0;
}
