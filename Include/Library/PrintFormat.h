// The conversion grammar of the print library (PrintLib.h describes it): one walker that reads a
// format and takes each conversion's argument from a source, shared by the print engine
// (Library/Base/Print.cpp) and by the debug macros, which lay out a message's record slots from
// its format at compile time. Everything here is constexpr.
#pragma once

#include <Uefi/UefiBaseType.h>

namespace TarnelPrintFormat {

// On x86-64 every variadic argument occupies one 8-byte slot; an int is the low half of its slot.
// So the sources only need to know whether to keep the whole slot or its low 32 bits.
enum ARG_KIND { ArgInt32,
                ArgInt64 };

// Each flag's bit is one above the previous one's, in the order of FLAG_CHARS.
enum : UINT32 {
  FlagLeft  = 0x01,
  FlagZero  = 0x02,
  FlagPlus  = 0x04,
  FlagSpace = 0x08,
  FlagComma = 0x10,
  FlagLong  = 0x20,
};
inline constexpr CHAR8 FLAG_CHARS[] = "-0+ ,";
static_assert ((sizeof (FLAG_CHARS) - 1 == 5) && (FlagComma == 1u << 4), "one bit per flag character");

// The conversions that take an argument: the first five a whole slot (pointers and statuses), the
// others an int unless 'l' says 64 bits.
inline constexpr CHAR8 ARGUMENT_TYPES[] = "sagprcduxX";
inline constexpr UINTN WHOLE_SLOT_TYPES = 5;
static_assert (ARGUMENT_TYPES[WHOLE_SLOT_TYPES] == 'c', "pointer and status types come first");

struct CONVERSION {
  UINT32  Flags;
  UINTN   Width;
  UINTN   Precision;
  BOOLEAN HasPrecision;
  UINT32  Type;
  UINT64  Value;
};

constexpr UINT32 CodeUnit (CHAR8 Char) { return (UINT8)Char; }
constexpr UINT32 CodeUnit (CHAR16 Char) { return Char; }

constexpr bool IsDigit (UINT32 Char) { return (Char >= '0') && (Char <= '9'); }

// Index of Char in the NUL-terminated List, or the list's length when it is not there.
constexpr UINTN IndexIn (const CHAR8 *List, UINT32 Char)
{
  UINTN Index = 0;
  while ((List[Index] != '\0') && (CodeUnit (List[Index]) != Char)) {
    Index++;
  }
  return Index;
}

// A width or a precision at P: '*' takes an int argument (negative stays negative), digits count
// up to a bound that no buffer reaches.
template <typename FCHAR, typename SOURCE>
constexpr INT64 Count (const FCHAR *&P, SOURCE &Args)
{
  if (CodeUnit (*P) == '*') {
    P++;
    return (INT32)(UINT32)Args.Next (ArgInt32);
  }
  INT64 Value = 0;
  for (; IsDigit (CodeUnit (*P)); P++) {
    Value = (Value < 0x10000000) ? Value * 10 + (CodeUnit (*P) - '0') : Value;
  }
  return Value;
}

template <typename FCHAR, typename SOURCE, typename VISITOR>
constexpr void Walk (const FCHAR *Format, SOURCE &Args, VISITOR &Out)
{
  const FCHAR *P = Format;
  while (*P != 0) {
    if (CodeUnit (*P) != '%') {
      Out.Literal (CodeUnit (*P++));
      continue;
    }

    const FCHAR *Start = P++;
    CONVERSION   Conv  = {};
    for (UINTN Flag; (Flag = IndexIn (FLAG_CHARS, CodeUnit (*P))) < sizeof (FLAG_CHARS) - 1; P++) {
      Conv.Flags |= 1u << Flag;
    }
    INT64 Width = Count (P, Args);
    if (Width < 0) {
      Conv.Flags |= FlagLeft;
      Width = (Width == INT32_MIN) ? INT32_MAX : -Width;
    }
    Conv.Width = (UINTN)Width;
    if (CodeUnit (*P) == '.') {
      P++;
      // A negative precision counts as none, as in C.
      INT64 Precision   = Count (P, Args);
      Conv.HasPrecision = (BOOLEAN)(Precision >= 0);
      Conv.Precision    = (Precision >= 0) ? (UINTN)Precision : 0;
    }
    while ((CodeUnit (*P) == 'l') || (CodeUnit (*P) == 'L')) {
      Conv.Flags |= FlagLong;
      P++;
    }

    Conv.Type = CodeUnit (*P);
    if (Conv.Type == 0) {
      // The format ends inside a conversion: show what there was.
      for (; Start < P; Start++) {
        Out.Literal (CodeUnit (*Start));
      }
      return;
    }
    P++;

    UINTN Kind = IndexIn (ARGUMENT_TYPES, Conv.Type);
    if (Kind < sizeof (ARGUMENT_TYPES) - 1) {
      bool Whole = (Kind < WHOLE_SLOT_TYPES) || ((Kind > WHOLE_SLOT_TYPES) && ((Conv.Flags & FlagLong) != 0));
      Conv.Value = Args.Next (Whole ? ArgInt64 : ArgInt32);
      Out.Convert (Conv);
    } else if (Conv.Type == '%') {
      Out.Literal ('%');
    } else {
      // Unknown conversion: printed as it stands, taking no argument.
      for (; Start < P; Start++) {
        Out.Literal (CodeUnit (*Start));
      }
    }
  }
}

// Visits the conversions and prints nothing.
struct NO_OUTPUT {
  constexpr void Literal (UINT32) {}
  constexpr void Convert (const CONVERSION &) {}
};

} // namespace TarnelPrintFormat
