// The formatting core behind every Print entry point. One walker reads a format (either width) and
// takes the arguments from a source (a va_list or debug-record slots); a renderer writes the text
// into a buffer of either width. PrintCollectSlots runs the same walker with a recording source
// and no renderer, so the slots always line up with what the renderer will read back.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/PrintFormat.h>

namespace {

using namespace TarnelPrintFormat;

// ---------------------------------------------------------------------------------------------
// Argument sources

class VA_SOURCE {
public:
  // Works on its own copy of the list, so the caller's va_list does not move and the caller still
  // has to end it. Copying the object is disabled because the destructor ends mArgs.
  explicit VA_SOURCE (va_list Args) { va_copy (mArgs, Args); }
  ~VA_SOURCE () { va_end (mArgs); }
  VA_SOURCE (const VA_SOURCE &)            = delete;
  VA_SOURCE &operator= (const VA_SOURCE &) = delete;

  UINT64 Next (ARG_KIND Kind)
  {
    UINT64 Value = va_arg (mArgs, UINT64);
    // The upper half of a 32-bit argument is not part of its value and is cleared:
    // 0xFFFFFFFF00000005 becomes 5. Number restores the sign of a negative one.
    return (Kind == ArgInt32) ? (UINT32)Value : Value;
  }

private:
  va_list mArgs;
};

class SLOT_SOURCE {
public:
  // Null Slots count as zero slots, so Next does not touch the pointer.
  SLOT_SOURCE (const UINT64 *Slots, UINTN Count) : mSlots (Slots), mCount ((Slots != nullptr) ? Count : 0) {}

  UINT64 Next (ARG_KIND Kind)
  {
    // Reading past the last slot yields 0, which a string conversion then prints as "<null
    // string>".
    UINT64 Value = (mNext < mCount) ? mSlots[mNext] : 0;
    mNext++;
    return (Kind == ArgInt32) ? (UINT32)Value : Value;
  }

private:
  const UINT64 *mSlots;
  UINTN         mCount;
  UINTN         mNext = 0;
};

// Slots go to a byte buffer: a debug record keeps them at an offset that is not 8-byte aligned.
class RECORDING_SOURCE {
public:
  RECORDING_SOURCE (va_list Args, VOID *Slots, UINTN MaxSlots) : mArgs (Args), mSlots ((UINT8 *)Slots), mMax (MaxSlots) {}

  UINT64 Next (ARG_KIND Kind)
  {
    UINT64 Value = mArgs.Next (Kind);
    // Slots beyond the maximum are not stored, but counting goes on below, so Used can exceed mMax
    // and PrintCollectSlots can detect the overflow.
    if ((mUsed < mMax) && (mSlots != nullptr)) {
      WriteUnaligned64 ((UINT64 *)(mSlots + mUsed * sizeof (UINT64)), Value);
    }
    mUsed++;
    // The walker gets the same value that was recorded, so it proceeds as it would with VA_SOURCE.
    return Value;
  }

  UINTN Used () const { return mUsed; }

private:
  VA_SOURCE mArgs;
  UINT8    *mSlots;
  UINTN     mMax;
  UINTN     mUsed = 0;
};

// ---------------------------------------------------------------------------------------------
// The renderer

template <typename OCHAR>
class SINK {
public:
  // Capacity in characters, terminator included.
  SINK (OCHAR *Buffer, UINTN Capacity) : mBuffer (Buffer), mCapacity ((Buffer != nullptr) ? Capacity : 0) {}

  void Put (UINT32 Char)
  {
    // One place stays reserved for the terminator: a capacity of 4 takes 3 characters and drops
    // the rest. With a capacity of 0 or 1 nothing is stored.
    if (mCount + 1 < mCapacity) {
      mBuffer[mCount++] = (OCHAR)Char;
    }
  }

  void Repeat (UINT32 Char, UINTN Count)
  {
    // Stopping at a full sink keeps a huge width in a format from looping long after the output
    // has ended.
    for (; (Count > 0) && !Full (); Count--) {
      Put (Char);
    }
  }

  bool Full () const { return mCount + 1 >= mCapacity; }

  UINTN Finish ()
  {
    // A sink without capacity gets no terminator either. The returned count is the characters
    // stored, not the length the full text would have had.
    if (mCapacity > 0) {
      mBuffer[mCount] = 0;
    }
    return mCount;
  }

private:
  OCHAR *mBuffer;
  UINTN  mCapacity;
  UINTN  mCount = 0;
};

// A number laid out as [spaces][sign][zeros][digits][spaces].
struct NUMBER_TEXT {
  CHAR8 Digits[32]; // 20 digits and 6 separators at most, most significant first
  UINTN DigitCount;
  CHAR8 Sign; // 0 when none
};

// The digit of a value below 16, upper case: worked out rather than looked up, so the image needs
// no digit table in .rdata.
constexpr UINT32 HexDigit (UINT32 Value) { return Value + '0' + ((Value > 9) ? 'A' - '0' - 10 : 0); }

NUMBER_TEXT MakeNumber (UINT64 Magnitude, bool Negative, UINT32 Radix, UINT32 Flags)
{
  NUMBER_TEXT Text = {};
  CHAR8       Reversed[32];
  UINTN       Count = 0;
  UINTN       Group = 0;
  // The digits come out lowest first and are reversed below. The body runs once even for 0, which
  // gives the single digit '0'.
  do {
    // The comma is added only when another digit follows, so 999 gets none and 1234567 becomes
    // 1,234,567.
    if (((Flags & FlagComma) != 0) && (Radix == 10) && (Group == 3)) {
      Reversed[Count++] = ',';
      Group             = 0;
    }
    // Shifts for hex (the configuration strings' digits), a division by the constant otherwise.
    Reversed[Count++] = (CHAR8)HexDigit ((UINT32)((Radix == 16) ? (Magnitude & 0xF) : (Magnitude % 10)));
    Magnitude         = (Radix == 16) ? (Magnitude >> 4) : (Magnitude / 10);
    Group++;
  } while (Magnitude != 0);
  for (UINTN Index = 0; Index < Count; Index++) {
    Text.Digits[Index] = Reversed[Count - 1 - Index];
  }
  Text.DigitCount = Count;
  // A minus wins over the plus flag, and the plus flag over the space flag.
  if (Negative) {
    Text.Sign = '-';
  } else if ((Flags & FlagPlus) != 0) {
    Text.Sign = '+';
  } else if ((Flags & FlagSpace) != 0) {
    Text.Sign = ' ';
  }
  return Text;
}

template <typename OCHAR>
void EmitNumber (SINK<OCHAR> &Out, const NUMBER_TEXT &Text, UINT32 Flags, UINTN Width, UINTN MinDigits)
{
  UINTN Zeros = (MinDigits > Text.DigitCount) ? MinDigits - Text.DigitCount : 0;
  UINTN Used  = Text.DigitCount + Zeros + ((Text.Sign != 0) ? 1 : 0);
  UINTN Pad   = (Width > Used) ? Width - Used : 0;
  bool  Left  = (Flags & FlagLeft) != 0;
  if (!Left && ((Flags & FlagZero) != 0)) {
    Zeros += Pad;
    Pad = 0;
  }
  if (!Left) {
    Out.Repeat (' ', Pad);
  }
  if (Text.Sign != 0) {
    Out.Put ((UINT8)Text.Sign);
  }
  Out.Repeat ('0', Zeros);
  for (UINTN Index = 0; Index < Text.DigitCount; Index++) {
    Out.Put ((UINT8)Text.Digits[Index]);
  }
  if (Left) {
    Out.Repeat (' ', Pad);
  }
}

struct STATUS_NAME {
  EFI_STATUS   Status;
  const CHAR8 *Name;
};

constexpr STATUS_NAME STATUS_NAMES[] = {
  { EFI_SUCCESS, "Success" },
  { EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph" },
  { EFI_WARN_DELETE_FAILURE, "Warning Delete Failure" },
  { EFI_WARN_WRITE_FAILURE, "Warning Write Failure" },
  { EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small" },
  { EFI_LOAD_ERROR, "Load Error" },
  { EFI_INVALID_PARAMETER, "Invalid Parameter" },
  { EFI_UNSUPPORTED, "Unsupported" },
  { EFI_BAD_BUFFER_SIZE, "Bad Buffer Size" },
  { EFI_BUFFER_TOO_SMALL, "Buffer Too Small" },
  { EFI_NOT_READY, "Not Ready" },
  { EFI_DEVICE_ERROR, "Device Error" },
  { EFI_WRITE_PROTECTED, "Write Protected" },
  { EFI_OUT_OF_RESOURCES, "Out of Resources" },
  { EFI_VOLUME_CORRUPTED, "Volume Corrupt" },
  { EFI_VOLUME_FULL, "Volume Full" },
  { EFI_NO_MEDIA, "No Media" },
  { EFI_MEDIA_CHANGED, "Media changed" },
  { EFI_NOT_FOUND, "Not Found" },
  { EFI_ACCESS_DENIED, "Access Denied" },
  { EFI_NO_RESPONSE, "No Response" },
  { EFI_NO_MAPPING, "No mapping" },
  { EFI_TIMEOUT, "Time out" },
  { EFI_NOT_STARTED, "Not started" },
  { EFI_ALREADY_STARTED, "Already started" },
  { EFI_ABORTED, "Aborted" },
  { EFI_ICMP_ERROR, "ICMP Error" },
  { EFI_TFTP_ERROR, "TFTP Error" },
  { EFI_PROTOCOL_ERROR, "Protocol Error" },
  { EFI_INCOMPATIBLE_VERSION, "Incompatible Version" },
  { EFI_SECURITY_VIOLATION, "Security Violation" },
  { EFI_CRC_ERROR, "CRC Error" },
  { EFI_END_OF_MEDIA, "End of Media" },
  { EFI_END_OF_FILE, "End of File" },
  { EFI_INVALID_LANGUAGE, "Invalid Language" },
  { EFI_COMPROMISED_DATA, "Compromised Data" },
  { EFI_NOT_AVAILABLE_YET, "Not Available Yet" },
};

const CHAR8 *StatusName (EFI_STATUS Status)
{
  for (const STATUS_NAME &Entry : STATUS_NAMES) {
    if (Entry.Status == Status) {
      return Entry.Name;
    }
  }
  return nullptr;
}

template <typename OCHAR>
class RENDERER {
public:
  explicit RENDERER (SINK<OCHAR> &Out) : mOut (Out) {}

  void Literal (UINT32 Char) { mOut.Put (Char); }

  void Convert (const CONVERSION &Conv)
  {
    switch (Conv.Type) {
      case 's':
        if (Conv.Value == 0) {
          Text (Conv, "<null string>");
        } else {
          Text (Conv, reinterpret_cast<const CHAR16 *> ((UINTN)Conv.Value));
        }
        return;
      case 'a':
        Text (Conv, (Conv.Value == 0) ? "<null string>" : reinterpret_cast<const CHAR8 *> ((UINTN)Conv.Value));
        return;
      case 'c': {
        const CHAR16 Char[2] = { (CHAR16)Conv.Value, 0 };
        Text (Conv, Char);
        return;
      }
      case 'g':
        Guid (Conv);
        return;
      case 'r':
        Status (Conv);
        return;
      case 'p':
        EmitNumber (mOut, MakeNumber (Conv.Value, false, 16, 0), Conv.Flags & FlagLeft, Conv.Width, 2 * sizeof (VOID *));
        return;
      default:
        Number (Conv);
        return;
    }
  }

private:
  // A string, cut to the precision and padded with blanks to the width.
  template <typename SCHAR>
  void Text (const CONVERSION &Conv, const SCHAR *String)
  {
    UINTN Length = 0;
    while ((String[Length] != 0) && (!Conv.HasPrecision || (Length < Conv.Precision))) {
      Length++;
    }
    // Width counts against the cut length: "abcdef" with precision 3 and width 5 gives two blanks
    // and "abc".
    UINTN Pad  = (Conv.Width > Length) ? Conv.Width - Length : 0;
    bool  Left = (Conv.Flags & FlagLeft) != 0;
    if (!Left) {
      mOut.Repeat (' ', Pad);
    }
    for (UINTN Index = 0; (Index < Length) && !mOut.Full (); Index++) {
      mOut.Put (CodeUnit (String[Index]));
    }
    if (Left) {
      mOut.Repeat (' ', Pad);
    }
  }

  void Number (const CONVERSION &Conv)
  {
    const bool Long     = (Conv.Flags & FlagLong) != 0;
    UINT64     Value    = Long ? Conv.Value : (UINT32)Conv.Value;
    bool       Negative = false;
    UINT32     Flags    = Conv.Flags;
    UINT32     Radix    = 10;
    if (Conv.Type == 'd') {
      INT64 Signed = Long ? (INT64)Conv.Value : (INT64)(INT32)(UINT32)Conv.Value;
      Negative     = Signed < 0;
      Value        = Negative ? (UINT64)0 - (UINT64)Signed : (UINT64)Signed;
    } else {
      Flags &= ~(UINT32)(FlagPlus | FlagSpace);
      if ((Conv.Type == 'x') || (Conv.Type == 'X')) {
        Radix = 16;
        Flags &= ~(UINT32)FlagComma;
      }
      if (Conv.Type == 'X') {
        Flags |= FlagZero;
      }
    }
    EmitNumber (mOut, MakeNumber (Value, Negative, Radix, Flags), Flags, Conv.Width, Conv.HasPrecision ? Conv.Precision : 0);
  }

  void Guid (const CONVERSION &Conv)
  {
    if (Conv.Value == 0) {
      Text (Conv, "<null guid>");
      return;
    }
    EFI_GUID Guid;
    CopyMem (&Guid, reinterpret_cast<const VOID *> ((UINTN)Conv.Value), sizeof (Guid));
    CHAR8 String[37];
    UINTN Length = 0;
    auto  Hex    = [&String, &Length] (UINT64 Value, UINTN Digits) {
      for (UINTN Index = Digits; Index > 0; Index--) {
        String[Length++] = (CHAR8)HexDigit ((Value >> (4 * (Index - 1))) & 0xF);
      }
    };
    Hex (Guid.Data1, 8);
    String[Length++] = '-';
    Hex (Guid.Data2, 4);
    String[Length++] = '-';
    Hex (Guid.Data3, 4);
    String[Length++] = '-';
    for (UINTN Index = 0; Index < 8; Index++) {
      if (Index == 2) {
        String[Length++] = '-';
      }
      Hex (Guid.Data4[Index], 2);
    }
    String[Length] = 0;
    Text (Conv, String);
  }

  void Status (const CONVERSION &Conv)
  {
    const CHAR8 *Name = StatusName ((EFI_STATUS)Conv.Value);
    if (Name != nullptr) {
      Text (Conv, Name);
      return;
    }
    // An unnamed status is printed as hex digits without a prefix, zero-padded to the width unless
    // left-aligned. MakeNumber gets no flags, so no sign or comma appears.
    EmitNumber (mOut, MakeNumber (Conv.Value, false, 16, 0), Conv.Flags | FlagZero, Conv.Width, 0);
  }

  SINK<OCHAR> &mOut;
};

template <typename OCHAR, typename FCHAR, typename SOURCE>
UINTN Format (OCHAR *Buffer, UINTN BufferSize, const FCHAR *FormatString, SOURCE &Args)
{
  // BufferSize is in bytes, the sink counts characters: 21 bytes of CHAR16 give a capacity of 10,
  // which is 9 characters and the terminator.
  SINK<OCHAR> Out (Buffer, BufferSize / sizeof (OCHAR));
  // A null format still reaches Finish, so a buffer with room becomes an empty string.
  if (FormatString != nullptr) {
    RENDERER<OCHAR> Renderer (Out);
    Walk (FormatString, Args, Renderer);
  }
  return Out.Finish ();
}

template <typename OCHAR>
UINTN ValueToString (OCHAR *Buffer, UINTN Flags, INT64 Value, UINTN Width)
{
  if (Buffer == nullptr) {
    return 0;
  }
  // Leaves room for the terminator. The buffer size is not passed in, so the caller must provide
  // MAXIMUM_VALUE_CHARACTERS characters.
  if (Width >= MAXIMUM_VALUE_CHARACTERS) {
    Width = MAXIMUM_VALUE_CHARACTERS - 1;
  }
  // Exactly these two flags take the short way; with any further flag the general path runs.
  if (Flags == (PREFIX_ZERO | RADIX_HEX)) {
    // The digits of configuration strings, dozens per header: written straight from the right,
    // as the general path below would lay them out.
    // A 64-bit value has at most 16 digits: from a width of 16 on, the width alone says how many.
    UINTN Digits = Width;
    // Width is a minimum, not a limit: 0x1A3 has 3 digits, so width 2 gives 1A3 and width 6 gives
    // 0001A3.
    if (Width < 2 * sizeof (UINT64)) {
      Digits = 1;
      for (UINT64 Rest = (UINT64)Value >> 4; Rest != 0; Rest >>= 4) {
        Digits++;
      }
      Digits = (Width > Digits) ? Width : Digits;
    }
    UINT64 Rest = (UINT64)Value;
    // Once Rest has run out of digits it is 0, so the remaining places on the left fill with '0'.
    for (UINTN Index = Digits; Index > 0; Index--, Rest >>= 4) {
      Buffer[Index - 1] = (OCHAR)HexDigit (Rest & 0xF);
    }
    Buffer[Digits] = 0;
    return Digits;
  }
  UINT32 Inner    = 0;
  UINT32 Radix    = 10;
  bool   Negative = false;
  UINT64 Magnitude;
  if ((Flags & RADIX_HEX) != 0) {
    Radix     = 16;
    // Hex shows the two's complement bits: -1 becomes sixteen F digits without a sign, and the
    // comma flag has no effect.
    Magnitude = (UINT64)Value;
  } else {
    Negative  = Value < 0;
    Magnitude = Negative ? (UINT64)0 - (UINT64)Value : (UINT64)Value;
    if ((Flags & COMMA_TYPE) != 0) {
      Inner |= FlagComma;
    }
  }
  // Left alignment takes precedence over zero padding.
  if ((Flags & LEFT_JUSTIFY) != 0) {
    Inner |= FlagLeft;
  } else if ((Flags & PREFIX_ZERO) != 0) {
    Inner |= FlagZero;
  }
  SINK<OCHAR> Out (Buffer, MAXIMUM_VALUE_CHARACTERS);
  EmitNumber (Out, MakeNumber (Magnitude, Negative, Radix, Inner), Inner, Width, 0);
  return Out.Finish ();
}

} // namespace

UINTN EFIAPI UnicodeVSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN va_list Marker)
{
  // The source copies Marker, so UnicodeSPrint still ends its own list after this call.
  VA_SOURCE Args (Marker);
  return Format (StartOfBuffer, BufferSize, FormatString, Args);
}

UINTN EFIAPI UnicodeSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...)
{
  va_list Marker;
  va_start (Marker, FormatString);
  UINTN Count = UnicodeVSPrint (StartOfBuffer, BufferSize, FormatString, Marker);
  va_end (Marker);
  return Count;
}

UINTN EFIAPI UnicodeVSPrintAsciiFormat (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN va_list Marker)
{
  VA_SOURCE Args (Marker);
  return Format (StartOfBuffer, BufferSize, FormatString, Args);
}

UINTN EFIAPI AsciiVSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN va_list Marker)
{
  VA_SOURCE Args (Marker);
  return Format (StartOfBuffer, BufferSize, FormatString, Args);
}

UINTN EFIAPI AsciiSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...)
{
  va_list Marker;
  va_start (Marker, FormatString);
  UINTN Count = AsciiVSPrint (StartOfBuffer, BufferSize, FormatString, Marker);
  va_end (Marker);
  return Count;
}

UINTN EFIAPI AsciiBSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN CONST UINT64 *Slots, IN UINTN SlotCount)
{
  // The slots must come from the same format, since only their order ties them to the conversions.
  SLOT_SOURCE Args (Slots, SlotCount);
  return Format (StartOfBuffer, BufferSize, FormatString, Args);
}

UINTN EFIAPI PrintCollectSlots (IN CONST CHAR8 *Format, IN va_list Args, OUT VOID *Slots, IN UINTN MaxSlots)
{
  if (Format == nullptr) {
    return 0;
  }
  RECORDING_SOURCE Recorder (Args, Slots, MaxSlots);
  NO_OUTPUT        Nothing;
  Walk (Format, Recorder, Nothing);
  // MAX_UINTN reports that the format needs more than MaxSlots slots, such as 3 arguments with
  // room for 2; the slots that fit have been written by then.
  return (Recorder.Used () <= MaxSlots) ? Recorder.Used () : MAX_UINTN;
}

UINTN EFIAPI UnicodeValueToString (IN OUT CHAR16 *Buffer, IN UINTN Flags, IN INT64 Value, IN UINTN Width)
{
  return ValueToString (Buffer, Flags, Value, Width);
}

UINTN EFIAPI AsciiValueToString (OUT CHAR8 *Buffer, IN UINTN Flags, IN INT64 Value, IN UINTN Width)
{
  return ValueToString (Buffer, Flags, Value, Width);
}
