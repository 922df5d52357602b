// A plain reading of the configuration syntax on std::u16string, written apart from the module's
// parsers so that fuzz targets can hold their answers against it: hex numbers, the value of an
// element, and the blocks of a response.
#pragma once

#include <Uefi.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace Ref {

using BYTES = std::vector<UINT8>;
using TEXT  = std::u16string;

// A little-endian value at any alignment.
template <typename T>
T Read (const UINT8 *At)
{
  T Value;
  std::memcpy (&Value, At, sizeof (Value));
  return Value;
}

template <typename T>
void Write (UINT8 *At, T Value)
{
  std::memcpy (At, &Value, sizeof (Value));
}

inline int HexValue (char16_t Char)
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

// The value at At: up to the next "&" or the end.
inline TEXT ValueAt (const TEXT &Text, size_t At)
{
  size_t End = Text.find (u'&', At);
  return Text.substr (At, (End == TEXT::npos) ? TEXT::npos : End - At);
}

inline bool AllHex (const TEXT &Digits)
{
  return std::all_of (Digits.begin (), Digits.end (), [] (char16_t Char) { return HexValue (Char) >= 0; });
}

// A number's bytes, least significant first: (digits + 1) / 2 of them.
inline std::optional<BYTES> NumberBytes (const TEXT &Digits)
{
  if (Digits.empty () || !AllHex (Digits)) {
    return std::nullopt;
  }
  BYTES Bytes ((Digits.size () + 1) / 2, 0);
  for (size_t Index = 0; Index < Digits.size (); Index++) {
    int Digit = HexValue (Digits[Digits.size () - 1 - Index]);
    Bytes[Index / 2] |= (UINT8)(Digit << (4 * (Index % 2)));
  }
  return Bytes;
}

// A number that must fit MaxBytes bytes once its leading zeros are dropped.
inline std::optional<UINT64> NumberValue (const TEXT &Digits, size_t MaxBytes)
{
  auto Bytes = NumberBytes (Digits);
  if (!Bytes) {
    return std::nullopt;
  }
  UINT64 Value = 0;
  for (size_t Index = 0; Index < Bytes->size (); Index++) {
    if (Index < MaxBytes) {
      Value |= (UINT64)(*Bytes)[Index] << (8 * Index);
    } else if ((*Bytes)[Index] != 0) {
      return std::nullopt;
    }
  }
  return Value;
}

struct RANGE {
  size_t Offset;
  size_t Width;
};

// The blocks of a response: from the first "&OFFSET=", each "&OFFSET=<n>&WIDTH=<n>&VALUE=<n>" in
// turn, offsets and widths of 16 bits, until an element that is not "&OFFSET=". Later values
// overwrite earlier ones where blocks overlap. False for a response without blocks or with a
// malformed one: a number that is no hex. A value longer than its width is cut to it in a
// response; in a configuration that is to be saved it is malformed, and so is a width of 0.
enum class LONG_VALUE { Cut, Refused };
inline bool ReadBlocks (const TEXT &Config, std::vector<RANGE> &Ranges, BYTES &Image, LONG_VALUE Rule = LONG_VALUE::Cut)
{
  size_t At = Config.find (u"&OFFSET=");
  if (At == TEXT::npos) {
    return false;
  }
  auto Take = [&] (const TEXT &Element) {
    if (Config.compare (At, Element.size (), Element) != 0) {
      return false;
    }
    At += Element.size ();
    return true;
  };
  while (Take (u"&OFFSET=")) {
    TEXT Digits = ValueAt (Config, At);
    auto Offset = NumberValue (Digits, 2);
    At += Digits.size ();
    if (!Offset || !Take (u"&WIDTH=")) {
      return false;
    }
    Digits     = ValueAt (Config, At);
    auto Width = NumberValue (Digits, 2);
    At += Digits.size ();
    if (!Width || !Take (u"&VALUE=")) {
      return false;
    }
    Digits     = ValueAt (Config, At);
    auto Value = NumberBytes (Digits);
    At += Digits.size ();
    if (!Value || ((Rule == LONG_VALUE::Refused) && ((*Width == 0) || (Value->size () > *Width)))) {
      return false;
    }
    Value->resize (*Width, 0);
    if (Image.size () < *Offset + *Width) {
      Image.resize (*Offset + *Width, 0);
    }
    std::copy (Value->begin (), Value->end (), Image.begin () + *Offset);
    Ranges.push_back ({ (size_t)*Offset, (size_t)*Width });
  }
  return true;
}

// The value of the element "&Name=" (the first one), as a number of at most eight bytes.
inline std::optional<UINT64> NamedValue (const TEXT &Config, const TEXT &Name)
{
  size_t Found = Config.find (u"&" + Name + u"=");
  if (Found == TEXT::npos) {
    return std::nullopt;
  }
  return NumberValue (ValueAt (Config, Found + Name.size () + 2), sizeof (UINT64));
}

// The text from Start (included) to the first Stop behind it, when both are there.
inline std::optional<TEXT> HeaderField (const TEXT &Text, const TEXT &Start, const TEXT &Stop)
{
  size_t From = Text.find (Start);
  if (From == TEXT::npos) {
    return std::nullopt;
  }
  size_t To = Text.find (Stop, From);
  if (To == TEXT::npos) {
    return std::nullopt;
  }
  return Text.substr (From, To - From);
}

// Whether a configuration's header is the one of a store: its GUID value (from the first "GUID="
// to the "&NAME=" behind it) spelled as GuidHex, and its NAME value (up to the "&PATH=" behind
// it) as NameHex; a null one is not compared.
inline bool HeaderMatches (const TEXT &Config, const TEXT *GuidHex, const TEXT *NameHex)
{
  if (GuidHex != nullptr) {
    auto Field = HeaderField (Config, u"GUID=", u"&NAME=");
    if (!Field || (*Field != u"GUID=" + *GuidHex)) {
      return false;
    }
  }
  if (NameHex != nullptr) {
    auto Field = HeaderField (Config, u"&NAME=", u"&PATH=");
    if (!Field || (*Field != u"&NAME=" + *NameHex)) {
      return false;
    }
  }
  return true;
}

}  // namespace Ref
