// Compile-time builders for HII packages: a form set written as nested opcodes and a string
// package written as a list of texts become the exact bytes the HII database expects. Opcode
// lengths, scope ends, string package offsets and package and array lengths are all counted
// here, so a page is edited by changing its description, never its bytes.
//
// Nothing here runs in the image: every builder is evaluated while compiling, and a mistake
// (an opcode longer than 127 bytes, an option value wider than its question, a package over
// 24 bits) stops the build at the call of HiiBuildError below.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Uefi/UefiInternalFormRepresentation.h>

namespace HiiBuild {

// Not constexpr on purpose: reaching it while evaluating a builder fails the compilation, and
// the compiler's note names the call and its message.
inline void HiiBuildError (const char *Why) { (void)Why; }

// A byte array with its size in the type, so layouts can be composed from builder results.
template <UINTN N>
struct BYTES {
  UINT8 Bytes[N];
};

// Little-endian writer. With CAPACITY 0 it only counts, which is how a builder's size is found
// before the exact array is made.
template <UINTN CAPACITY>
struct WRITER {
  UINT8 Bytes[CAPACITY == 0 ? 1 : CAPACITY] = {};
  UINTN Length                              = 0;

  constexpr void Put8 (UINT64 Value)
  {
    if constexpr (CAPACITY != 0) {
      Bytes[Length] = (UINT8)Value; // out of range stops the build
    }
    Length++;
  }
  constexpr void PutLe (UINT64 Value, UINTN Width)
  {
    for (UINTN Index = 0; Index < Width; Index++) {
      Put8 ((Value >> (8 * Index)) & 0xFF);
    }
  }
  constexpr void Put16 (UINT64 Value) { PutLe (Value, 2); }
  constexpr void Put32 (UINT64 Value) { PutLe (Value, 4); }
  constexpr void PutGuid (const EFI_GUID &Guid)
  {
    Put32 (Guid.Data1);
    Put16 (Guid.Data2);
    Put16 (Guid.Data3);
    for (UINT8 Byte : Guid.Data4) {
      Put8 (Byte);
    }
  }
  constexpr void PutZeros (UINTN Count)
  {
    for (UINTN Index = 0; Index < Count; Index++) {
      Put8 (0);
    }
  }
  // Overwrites Width bytes at At with Value, little-endian.
  constexpr void Patch (UINTN At, UINT64 Value, UINTN Width)
  {
    if constexpr (CAPACITY != 0) {
      for (UINTN Index = 0; Index < Width; Index++) {
        Bytes[At + Index] = (UINT8)((Value >> (8 * Index)) & 0xFF);
      }
    }
  }
};

// Size of what Build writes, then the bytes themselves in an array of exactly that size.
template <typename BUILD>
constexpr UINTN MeasuredSize (const BUILD &Build)
{
  WRITER<0> Counter;
  Build (Counter);
  return Counter.Length;
}

template <UINTN N, typename BUILD>
constexpr BYTES<N> Emit (const BUILD &Build)
{
  WRITER<N> Writer;
  Build (Writer);
  if (Writer.Length != N) {
    HiiBuildError ("the builder wrote a different size the second time");
  }
  BYTES<N> Result{};
  for (UINTN Index = 0; Index < N; Index++) {
    Result.Bytes[Index] = Writer.Bytes[Index];
  }
  return Result;
}

// Bytes of a string literal without its terminator, for signatures.
template <UINTN N>
constexpr void PutChars (auto &Writer, const CHAR8 (&Text)[N])
{
  for (UINTN Index = 0; Index + 1 < N; Index++) {
    Writer.Put8 ((UINT8)Text[Index]);
  }
}

// A null-terminated ASCII string.
template <UINTN N>
constexpr void PutAsciiZ (auto &Writer, const CHAR8 (&Text)[N])
{
  PutChars (Writer, Text);
  Writer.Put8 (0);
}

// A CHAR16 string written as null-terminated ASCII (varstore names).
template <UINTN N>
constexpr void PutAsciiZ (auto &Writer, const CHAR16 (&Text)[N])
{
  for (UINTN Index = 0; Index + 1 < N; Index++) {
    if (Text[Index] >= 0x80) {
      HiiBuildError ("a varstore name must be ASCII");
    }
    Writer.Put8 ((UINT8)Text[Index]);
  }
  Writer.Put8 (0);
}

constexpr UINTN StrLength (const CHAR16 *Text)
{
  UINTN Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

constexpr UINTN AsciiLength (const CHAR8 *Text)
{
  UINTN Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

// ---------------------------------------------------------------------------------------------
// Package arrays: the form in which an image carries a package, a UINT32 length that counts
// itself, then the package.

template <typename PACKAGE>
constexpr auto PackageArray (PACKAGE Package)
{
  return [=](auto &Writer) constexpr
  {
    UINTN Start = Writer.Length;
    Writer.Put32 (0);
    Package (Writer);
    Writer.Patch (Start, Writer.Length - Start, 4);
  };
}

// Starts a package header; FinishPackage fills in its 24-bit length.
constexpr UINTN BeginPackage (auto &Writer, UINT8 Type)
{
  UINTN Start = Writer.Length;
  Writer.Put32 ((UINT32)Type << 24);
  return Start;
}

constexpr void FinishPackage (auto &Writer, UINTN Start)
{
  UINTN Length = Writer.Length - Start;
  if (Length > EFI_HII_PACKAGE_MAX_LENGTH) {
    HiiBuildError ("a package is longer than its 24-bit length field");
  }
  Writer.Patch (Start, Length, 3);
}

// ---------------------------------------------------------------------------------------------
// String packages

// One language: its RFC 4646 tag, the string that names it, and the texts in ID order from 1,
// each as an EFI_HII_SIBT_STRING_UCS2 block, closed by the end block.
template <UINTN LANGUAGE_SIZE, UINTN COUNT>
constexpr auto StringPackage (const CHAR8 (&Language)[LANGUAGE_SIZE], EFI_STRING_ID LanguageName,
                              const CHAR16 *const (&Texts)[COUNT])
{
  struct TEXTS {
    const CHAR16 *Items[COUNT];
  } List{};
  for (UINTN Index = 0; Index < COUNT; Index++) {
    List.Items[Index] = Texts[Index];
  }
  return [=](auto &Writer) constexpr
  {
    UINTN Start     = BeginPackage (Writer, EFI_HII_PACKAGE_STRINGS);
    UINTN HdrSizeAt = Writer.Length;
    Writer.Put32 (0); // HdrSize
    Writer.Put32 (0); // StringInfoOffset
    Writer.PutZeros (sizeof (EFI_HII_STRING_PACKAGE_HDR::LanguageWindow));
    Writer.Put16 (LanguageName);
    PutAsciiZ (Writer, Language);
    UINTN HdrSize = Writer.Length - Start;
    if (HdrSize != offsetof (EFI_HII_STRING_PACKAGE_HDR, Language) + LANGUAGE_SIZE) {
      HiiBuildError ("string package header does not match EFI_HII_STRING_PACKAGE_HDR");
    }
    Writer.Patch (HdrSizeAt, HdrSize, 4);
    Writer.Patch (HdrSizeAt + 4, HdrSize, 4); // the blocks follow the header directly
    for (const CHAR16 *Text : List.Items) {
      Writer.Put8 (EFI_HII_SIBT_STRING_UCS2);
      for (UINTN Index = 0; Text[Index] != 0; Index++) {
        Writer.Put16 (Text[Index]);
      }
      Writer.Put16 (0);
    }
    Writer.Put8 (EFI_HII_SIBT_END);
    FinishPackage (Writer, Start);
  };
}

// ---------------------------------------------------------------------------------------------
// Form packages and IFR opcodes. A node is a callable that writes itself into a writer; nodes
// with children open a scope and close it with EFI_IFR_END_OP after the last child.

// Starts an opcode header; FinishOp sets the length byte and checks it against the layout.
constexpr UINTN BeginOp (auto &Writer, UINT8 OpCode)
{
  UINTN Start = Writer.Length;
  Writer.Put8 (OpCode);
  Writer.Put8 (0);
  return Start;
}

constexpr void FinishOp (auto &Writer, UINTN Start, bool Scope, UINTN LayoutSize)
{
  UINTN Length = Writer.Length - Start;
  if (Length != LayoutSize) {
    HiiBuildError ("an opcode does not match its layout");
  }
  if (Length > EFI_IFR_LENGTH_MASK) {
    HiiBuildError ("an opcode is longer than its 7-bit length field");
  }
  Writer.Patch (Start + 1, Length | (Scope ? EFI_IFR_SCOPE_BIT : 0), 1);
}

constexpr void PutEnd (auto &Writer)
{
  UINTN Start = BeginOp (Writer, EFI_IFR_END_OP);
  FinishOp (Writer, Start, false, sizeof (EFI_IFR_END));
}

template <typename... CHILDREN>
constexpr void PutScope (auto &Writer, const CHILDREN &...Children)
{
  (Children (Writer), ...);
  PutEnd (Writer);
}

// The form package of a form set.
template <typename FORM_SET>
constexpr auto FormPackage (FORM_SET FormSet)
{
  return [=](auto &Writer) constexpr
  {
    UINTN Start = BeginPackage (Writer, EFI_HII_PACKAGE_FORMS);
    FormSet (Writer);
    FinishPackage (Writer, Start);
  };
}

struct FORM_SET_INFO {
  EFI_GUID      Guid;
  EFI_STRING_ID Title;
  EFI_STRING_ID Help;
  EFI_GUID      ClassGuid;
};

template <typename... CHILDREN>
constexpr auto FormSet (FORM_SET_INFO Info, CHILDREN... Children)
{
  return [=](auto &Writer) constexpr
  {
    UINTN Start = BeginOp (Writer, EFI_IFR_FORM_SET_OP);
    Writer.PutGuid (Info.Guid);
    Writer.Put16 (Info.Title);
    Writer.Put16 (Info.Help);
    Writer.Put8 (1); // one class GUID follows
    Writer.PutGuid (Info.ClassGuid);
    FinishOp (Writer, Start, true, sizeof (EFI_IFR_FORM_SET));
    PutScope (Writer, Children...);
  };
}

constexpr auto DefaultStore (EFI_STRING_ID Name, EFI_DEFAULT_ID DefaultId)
{
  return [=](auto &Writer) constexpr
  {
    UINTN Start = BeginOp (Writer, EFI_IFR_DEFAULTSTORE_OP);
    Writer.Put16 (Name);
    Writer.Put16 (DefaultId);
    FinishOp (Writer, Start, false, sizeof (EFI_IFR_DEFAULTSTORE));
  };
}

// A buffer varstore named like the variable behind it.
template <UINTN N>
constexpr auto VarStore (EFI_GUID Guid, EFI_VARSTORE_ID VarStoreId, UINT16 Size, const CHAR16 (&Name)[N])
{
  struct NAME {
    CHAR16 Chars[N];
  } Copy{};
  for (UINTN Index = 0; Index < N; Index++) {
    Copy.Chars[Index] = Name[Index];
  }
  return [=](auto &Writer) constexpr
  {
    UINTN Start = BeginOp (Writer, EFI_IFR_VARSTORE_OP);
    Writer.PutGuid (Guid);
    Writer.Put16 (VarStoreId);
    Writer.Put16 (Size);
    PutAsciiZ (Writer, Copy.Chars);
    FinishOp (Writer, Start, false, offsetof (EFI_IFR_VARSTORE, Name) + N);
  };
}

constexpr auto NameValueVarStore (EFI_VARSTORE_ID VarStoreId, EFI_GUID Guid)
{
  return [=](auto &Writer) constexpr
  {
    UINTN Start = BeginOp (Writer, EFI_IFR_VARSTORE_NAME_VALUE_OP);
    Writer.Put16 (VarStoreId);
    Writer.PutGuid (Guid);
    FinishOp (Writer, Start, false, sizeof (EFI_IFR_VARSTORE_NAME_VALUE));
  };
}

template <typename... CHILDREN>
constexpr auto Form (EFI_FORM_ID FormId, EFI_STRING_ID Title, CHILDREN... Children)
{
  return [=](auto &Writer) constexpr
  {
    UINTN Start = BeginOp (Writer, EFI_IFR_FORM_OP);
    Writer.Put16 (FormId);
    Writer.Put16 (Title);
    FinishOp (Writer, Start, true, sizeof (EFI_IFR_FORM));
    PutScope (Writer, Children...);
  };
}

// A subtitle always opens a scope, so that statements could be nested below it.
template <typename... CHILDREN>
constexpr auto Subtitle (EFI_STRING_ID Prompt, CHILDREN... Children)
{
  return [=](auto &Writer) constexpr
  {
    UINTN Start = BeginOp (Writer, EFI_IFR_SUBTITLE_OP);
    Writer.Put16 (Prompt);
    Writer.Put16 (0); // no help
    Writer.Put8 (0);  // no flags
    FinishOp (Writer, Start, true, sizeof (EFI_IFR_SUBTITLE));
    PutScope (Writer, Children...);
  };
}

// Conditions: the first child is the expression, the rest are the statements it governs.
template <UINT8 OPCODE, UINTN LAYOUT_SIZE, typename CONDITION, typename... CHILDREN>
constexpr auto ConditionScope (CONDITION Condition, CHILDREN... Children)
{
  return [=](auto &Writer) constexpr
  {
    UINTN Start = BeginOp (Writer, OPCODE);
    FinishOp (Writer, Start, true, LAYOUT_SIZE);
    PutScope (Writer, Condition, Children...);
  };
}

template <typename CONDITION, typename... CHILDREN>
constexpr auto GrayOutIf (CONDITION Condition, CHILDREN... Children)
{
  return ConditionScope<EFI_IFR_GRAY_OUT_IF_OP, sizeof (EFI_IFR_GRAY_OUT_IF)> (Condition, Children...);
}

template <typename CONDITION, typename... CHILDREN>
constexpr auto SuppressIf (CONDITION Condition, CHILDREN... Children)
{
  return ConditionScope<EFI_IFR_SUPPRESS_IF_OP, sizeof (EFI_IFR_SUPPRESS_IF)> (Condition, Children...);
}

constexpr auto EqIdVal (EFI_QUESTION_ID QuestionId, UINT16 Value)
{
  return [=](auto &Writer) constexpr
  {
    UINTN Start = BeginOp (Writer, EFI_IFR_EQ_ID_VAL_OP);
    Writer.Put16 (QuestionId);
    Writer.Put16 (Value);
    FinishOp (Writer, Start, false, sizeof (EFI_IFR_EQ_ID_VAL));
  };
}

constexpr auto True ()
{
  return [=](auto &Writer) constexpr
  {
    UINTN Start = BeginOp (Writer, EFI_IFR_TRUE_OP);
    FinishOp (Writer, Start, false, sizeof (EFI_IFR_TRUE));
  };
}

// --- Questions ---

// The texts, identity and flags of a question.
struct QUESTION {
  EFI_STRING_ID   Prompt;
  EFI_STRING_ID   Help;
  EFI_QUESTION_ID QuestionId;
  UINT8           Flags = 0;
};

// Where a question's value lives and how wide it is: a field of a buffer varstore (Info is the
// byte offset) or a name of a name/value varstore (Info is the string that names it).
template <typename VALUE>
struct STORAGE {
  EFI_VARSTORE_ID VarStoreId;
  UINT16          Info;
};

template <typename VALUE>
constexpr STORAGE<VALUE> BufferField (EFI_VARSTORE_ID VarStoreId, UINTN Offset)
{
  if (Offset > MAX_UINT16) {
    HiiBuildError ("a field offset does not fit the question header");
  }
  return { VarStoreId, (UINT16)Offset };
}

template <typename VALUE>
constexpr STORAGE<VALUE> NameValue (EFI_VARSTORE_ID VarStoreId, EFI_STRING_ID Name)
{
  return { VarStoreId, Name };
}

// Value types by width: the EFI_IFR_TYPE_NUM_SIZE_* code equals EFI_IFR_NUMERIC_SIZE_*.
template <typename VALUE>
constexpr UINT8 NumericSize ()
{
  static_assert ((sizeof (VALUE) == 1) || (sizeof (VALUE) == 2) || (sizeof (VALUE) == 4) || (sizeof (VALUE) == 8),
                 "numeric questions are 1, 2, 4 or 8 bytes wide");
  return (sizeof (VALUE) == 1) ? EFI_IFR_NUMERIC_SIZE_1 : (sizeof (VALUE) == 2) ? EFI_IFR_NUMERIC_SIZE_2
                                                        : (sizeof (VALUE) == 4) ? EFI_IFR_NUMERIC_SIZE_4
                                                                                : EFI_IFR_NUMERIC_SIZE_8;
}

template <typename VALUE>
constexpr void PutValue (auto &Writer, UINT64 Value)
{
  if ((sizeof (VALUE) < 8) && (Value >> (8 * sizeof (VALUE)) != 0)) {
    HiiBuildError ("a value does not fit the width of its question");
  }
  Writer.PutLe (Value, sizeof (VALUE));
}

constexpr void PutQuestionHeader (auto &Writer, const QUESTION &Question, EFI_VARSTORE_ID VarStoreId, UINT16 Info)
{
  Writer.Put16 (Question.Prompt);
  Writer.Put16 (Question.Help);
  Writer.Put16 (Question.QuestionId);
  Writer.Put16 (VarStoreId);
  Writer.Put16 (Info);
  Writer.Put8 (Question.Flags);
}

struct RANGE {
  UINT64 Min;
  UINT64 Max;
  UINT64 Step = 0;
};

// An option of a one-of; its value takes the width of the one-of it belongs to.
struct OPTION {
  EFI_STRING_ID Text;
  UINT64        Value;
  UINT8         Flags = 0;
};

constexpr OPTION Option (EFI_STRING_ID Text, UINT64 Value, UINT8 Flags = 0)
{
  return { Text, Value, Flags };
}

template <typename VALUE>
constexpr void PutOption (auto &Writer, const OPTION &Option)
{
  UINTN Start = BeginOp (Writer, EFI_IFR_ONE_OF_OPTION_OP);
  Writer.Put16 (Option.Text);
  Writer.Put8 (Option.Flags);
  Writer.Put8 (NumericSize<VALUE> ());
  PutValue<VALUE> (Writer, Option.Value);
  FinishOp (Writer, Start, false, offsetof (EFI_IFR_ONE_OF_OPTION, Value) + sizeof (VALUE));
}

// The range and step of a numeric or one-of, in the question's width.
template <typename VALUE>
constexpr void PutRange (auto &Writer, const RANGE &Range)
{
  PutValue<VALUE> (Writer, Range.Min);
  PutValue<VALUE> (Writer, Range.Max);
  PutValue<VALUE> (Writer, Range.Step);
}

// One-of and numeric questions share a layout: question header, flags, then range and step in
// the question's width. Their children (options or defaults) follow inside their scope.
static_assert (offsetof (EFI_IFR_ONE_OF, data) == offsetof (EFI_IFR_NUMERIC, data), "one-of and numeric share a layout");

template <typename VALUE, typename CHILDREN>
constexpr void PutRangedQuestion (auto &Writer, UINT8 OpCode, const QUESTION &Question, const STORAGE<VALUE> &Storage,
                                  const RANGE &Range, const CHILDREN &PutChildren)
{
  UINTN Start = BeginOp (Writer, OpCode);
  PutQuestionHeader (Writer, Question, Storage.VarStoreId, Storage.Info);
  Writer.Put8 (NumericSize<VALUE> () | EFI_IFR_DISPLAY_UINT_DEC);
  PutRange<VALUE> (Writer, Range);
  FinishOp (Writer, Start, true, offsetof (EFI_IFR_ONE_OF, data) + 3 * sizeof (VALUE));
  PutChildren ();
  PutEnd (Writer);
}

// A one-of. Its range is that of its options, so that an option added is also inside the range.
template <typename VALUE, typename... OPTIONS>
constexpr auto OneOf (QUESTION Question, STORAGE<VALUE> Storage, OPTIONS... Options)
{
  static_assert (sizeof...(Options) > 0, "a one-of needs options");
  const OPTION List[] = { Options... };
  RANGE        Range  = { List[0].Value, List[0].Value };
  for (const OPTION &Item : List) {
    Range.Min = (Item.Value < Range.Min) ? Item.Value : Range.Min;
    Range.Max = (Item.Value > Range.Max) ? Item.Value : Range.Max;
  }
  return [=](auto &Writer) constexpr
  {
    PutRangedQuestion (
      Writer, EFI_IFR_ONE_OF_OP, Question, Storage, Range,
      [&]() constexpr { (PutOption<VALUE> (Writer, Options), ...); });
  };
}

// The default of a question for one default store, in the question's width.
struct DEFAULT {
  EFI_DEFAULT_ID DefaultId;
  UINT64         Value;
};

constexpr DEFAULT Default (EFI_DEFAULT_ID DefaultId, UINT64 Value)
{
  return { DefaultId, Value };
}

template <typename VALUE>
constexpr void PutDefault (auto &Writer, const DEFAULT &Default)
{
  UINTN Start = BeginOp (Writer, EFI_IFR_DEFAULT_OP);
  Writer.Put16 (Default.DefaultId);
  Writer.Put8 (NumericSize<VALUE> ());
  PutValue<VALUE> (Writer, Default.Value);
  FinishOp (Writer, Start, false, offsetof (EFI_IFR_DEFAULT, Value) + sizeof (VALUE));
}

template <typename VALUE, typename... DEFAULTS>
constexpr auto Numeric (QUESTION Question, STORAGE<VALUE> Storage, RANGE Range, DEFAULTS... Defaults)
{
  return [=](auto &Writer) constexpr
  {
    PutRangedQuestion (
      Writer, EFI_IFR_NUMERIC_OP, Question, Storage, Range,
      [&]() constexpr { (PutDefault<VALUE> (Writer, Defaults), ...); });
  };
}

// ---------------------------------------------------------------------------------------------
// Build tags: the record behind each array by which tools find it in the built image.

template <UINTN SIGNATURE_SIZE, UINTN MODULE_SIZE, UINTN NAME_SIZE>
constexpr auto BuildTag (const CHAR8 (&Signature)[SIGNATURE_SIZE], UINTN ArraySize,
                         const CHAR8 (&ModuleName)[MODULE_SIZE], const CHAR8 (&ArrayName)[NAME_SIZE])
{
  static_assert (SIGNATURE_SIZE == 7, "a tag signature has six characters");
  struct TEXTS {
    CHAR8 Signature[SIGNATURE_SIZE];
    CHAR8 Module[MODULE_SIZE];
    CHAR8 Name[NAME_SIZE];
  } Copy{};
  for (UINTN Index = 0; Index < SIGNATURE_SIZE; Index++) {
    Copy.Signature[Index] = Signature[Index];
  }
  for (UINTN Index = 0; Index < MODULE_SIZE; Index++) {
    Copy.Module[Index] = ModuleName[Index];
  }
  for (UINTN Index = 0; Index < NAME_SIZE; Index++) {
    Copy.Name[Index] = ArrayName[Index];
  }
  if (ArraySize > MAX_UINT32) {
    HiiBuildError ("a tagged array is larger than the tag's size field");
  }
  return [=](auto &Writer) constexpr
  {
    PutChars (Writer, Copy.Signature);
    Writer.Put8 (1);          // tag format; tools know only this one
    Writer.Put32 (ArraySize); // leads back from the tag to the start of its array
    PutAsciiZ (Writer, Copy.Module);
    PutAsciiZ (Writer, Copy.Name);
  };
}

// A tag followed by the zero bytes that bring Offset + the tag to the next 16-byte boundary.
template <typename TAG>
constexpr auto PaddedTag (TAG Tag, UINTN Offset)
{
  return [=](auto &Writer) constexpr
  {
    UINTN Start = Writer.Length;
    Tag (Writer);
    UINTN End = Offset + (Writer.Length - Start);
    Writer.PutZeros (ALIGN_VALUE (End, 16) - End);
  };
}

} // namespace HiiBuild
