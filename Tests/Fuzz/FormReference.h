// A plain reader of a form package, written apart from the HII library's walk, for the fuzz
// targets of validation: it finds the store's varstore, reads every question of that store out of
// the response (one-of values against their options, numeric ranges, check boxes, string sizes)
// and gives the status the walk must answer. Where a form is malformed in a way the library may
// refuse as it likes (lengths of 0, opcodes cut short, fields past the package), the reader gives
// no answer, and the targets then only ask for a status the walk can give.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#include "Tests/Fuzz/ConfigReference.h"

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace Ref {

struct FORM_QUERY {
  const UINT8                 *List = nullptr;   // a package list, its header included
  size_t                      Length = 0;
  EFI_GUID                    Guid {};            // the store's
  TEXT                        Name;
  // Buffer storage: the response's bytes and blocks (zero beyond the bytes given).
  const BYTES                 *Image = nullptr;
  const std::vector<RANGE>    *Ranges = nullptr;
  // Name/value storage: the response text and the question names of the package list's strings
  // (nullopt: the string does not exist).
  bool                        NameValue = false;
  TEXT                        Response;
  std::function<std::optional<TEXT> (UINT16)>  QuestionName;
};

namespace Detail {

// Where a range lies against the response's blocks: inside one block, outside all of them, or
// covered only by adjoining or overlapping blocks together (whether that counts is the library's
// choice: nullopt).
inline std::optional<bool> InResponse (const std::vector<RANGE> &Ranges, size_t Offset, size_t Width)
{
  if (Width == 0) {
    return std::nullopt;
  }
  for (const RANGE &Range : Ranges) {
    if ((Range.Offset <= Offset) && (Offset + Width <= Range.Offset + Range.Width)) {
      return true;
    }
  }
  for (size_t At = Offset; At < Offset + Width; At++) {
    bool Covered = false;
    for (const RANGE &Range : Ranges) {
      Covered = Covered || ((Range.Offset <= At) && (At < Range.Offset + Range.Width));
    }
    if (!Covered) {
      return false;
    }
  }
  return std::nullopt;
}

// An ASCII varstore name against the store name: each byte sign-extended, both ending together.
inline bool SameName (const UINT8 *Ascii, size_t Room, const TEXT &Name)
{
  size_t Length = 0;
  while (Ascii[Length] != 0) {
    Length++;
  }
  if ((Length >= Room) || (Length != Name.size ())) {
    return false;
  }
  for (size_t Index = 0; Index < Length; Index++) {
    if ((char16_t)(INT16)(INT8)Ascii[Index] != Name[Index]) {
      return false;
    }
  }
  return true;
}

inline bool HasNul (const UINT8 *At, size_t Room)
{
  return std::memchr (At, 0, Room) != nullptr;
}

}  // namespace Detail

// The status the walk over the first form package of the list answers for the store, or nullopt
// where the form leaves it open.
inline std::optional<EFI_STATUS> WalkForm (const FORM_QUERY &Query)
{
  const UINT8 *List = Query.List;

  // The first form package.
  const UINT8 *Form       = nullptr;
  size_t      FormLength = 0;
  for (size_t At = 20; At < Query.Length;) {
    if (Query.Length - At < 4) {
      return std::nullopt;
    }
    UINT32 Header = Read<UINT32> (List + At);
    size_t Length = Header & 0xFFFFFF;
    if ((Length < 4) || (Length > Query.Length - At)) {
      return std::nullopt;
    }
    if ((Header >> 24) == EFI_HII_PACKAGE_FORMS) {
      Form       = List + At;
      FormLength = Length;
      break;
    }
    At += Length;
  }
  if (Form == nullptr) {
    return EFI_SUCCESS;
  }

  UINT16 StoreId     = 0;
  UINT16 StoreSize   = 0;
  UINT64 Current     = 0;
  bool   Pending     = false;
  UINTN  Depth       = 0;
  for (size_t At = 4; At < FormLength;) {
    const UINT8 *Op = Form + At;
    if (FormLength - At < 2) {
      return std::nullopt;
    }
    size_t Length = Op[1] & 0x7F;
    bool   Scope  = (Op[1] & 0x80) != 0;
    if ((Length < 2) || (Length > FormLength - At)) {
      return std::nullopt;
    }
    switch (Op[0]) {
      case EFI_IFR_FORM_OP:
      case EFI_IFR_FORM_MAP_OP:
        if (StoreId == 0) {
          return EFI_SUCCESS;
        }
        break;

      case EFI_IFR_VARSTORE_OP:
        if (StoreId == 0) {
          if ((Length < 23) || !Detail::HasNul (Op + 22, Length - 22)) {
            return std::nullopt;
          }
          if ((std::memcmp (Op + 2, &Query.Guid, sizeof (EFI_GUID)) == 0) && Detail::SameName (Op + 22, Length - 22, Query.Name)) {
            StoreId   = Read<UINT16> (Op + 18);
            StoreSize = Read<UINT16> (Op + 20);
          }
        }
        break;

      case EFI_IFR_VARSTORE_NAME_VALUE_OP:
        if (StoreId == 0) {
          if (Length < 20) {
            return std::nullopt;
          }
          // Only a response of names is a name/value store's: a buffer store's never is.
          if (Query.NameValue && (std::memcmp (Op + 4, &Query.Guid, sizeof (EFI_GUID)) == 0)) {
            StoreId = Read<UINT16> (Op + 2);
          }
        }
        break;

      case EFI_IFR_VARSTORE_EFI_OP:
        if ((StoreId == 0) && (Length >= 27)) {
          if (!Detail::HasNul (Op + 26, Length - 26)) {
            return std::nullopt;
          }
          if ((std::memcmp (Op + 4, &Query.Guid, sizeof (EFI_GUID)) == 0) && Detail::SameName (Op + 26, Length - 26, Query.Name)) {
            StoreId   = Read<UINT16> (Op + 2);
            StoreSize = Read<UINT16> (Op + 24);
          }
        }
        break;

      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_CHECKBOX_OP:
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_STRING_OP: {
        if (StoreId == 0) {
          return EFI_INVALID_PARAMETER;
        }
        const bool Ranged = (Op[0] == EFI_IFR_ONE_OF_OP) || (Op[0] == EFI_IFR_NUMERIC_OP);
        const bool String = (Op[0] == EFI_IFR_STRING_OP);
        if (Length < (String ? 15u : 14u)) {
          return std::nullopt;
        }
        size_t Size  = Ranged ? ((size_t)1 << (Op[13] & 3)) : 1;
        size_t Width = String ? (size_t)Op[14] * 2 : Size;
        if (Length < (Ranged ? 14 + 3 * Size : 14 + 2 * String)) {
          return std::nullopt;
        }
        if (Read<UINT16> (Op + 8) != StoreId) {
          break;
        }
        UINT64 Value = 0;
        if (!Query.NameValue) {
          size_t Offset = Read<UINT16> (Op + 10);
          auto   Inside = (Query.Ranges == nullptr) ? std::optional<bool> (true) : Detail::InResponse (*Query.Ranges, Offset, Width);
          if (!Inside) {
            return std::nullopt;
          }
          if (!*Inside) {
            break;
          }
          if (Offset + Width > StoreSize) {
            return EFI_INVALID_PARAMETER;
          }
          auto Byte = [&] (size_t Index) { return (Index < Query.Image->size ()) ? (*Query.Image)[Index] : (UINT8)0; };
          if (String) {
            bool Terminated = false;
            for (size_t Index = 0; Index + 1 < Width; Index += 2) {
              Terminated = Terminated || ((Byte (Offset + Index) | Byte (Offset + Index + 1)) == 0);
            }
            if (!Terminated) {
              return EFI_INVALID_PARAMETER;
            }
            break;
          }
          for (size_t Index = 0; Index < Width; Index++) {
            Value |= (UINT64)Byte (Offset + Index) << (8 * Index);
          }
        } else {
          auto Name = Query.QuestionName (Read<UINT16> (Op + 10));
          if (!Name) {
            return EFI_NOT_FOUND;
          }
          size_t Found = Query.Response.find (*Name);
          if (Found == TEXT::npos) {
            break;
          }
          // The value stands behind the first occurrence of the name as an element; a name that
          // occurs first elsewhere and a value that is no hex are the library's to judge.
          size_t Element = Query.Response.find (u"&" + *Name + u"=");
          if (Name->empty () || (Element == TEXT::npos) || (Element + 1 != Found)) {
            return std::nullopt;
          }
          TEXT Digits = ValueAt (Query.Response, Found + Name->size () + 1);
          if (String) {
            // Four digits a character, up to a character 0; its size with the terminator must fit.
            if (!AllHex (Digits)) {
              return std::nullopt;
            }
            size_t Characters = 0;
            while ((Characters * 4 < Digits.size ()) && (NumberValue (Digits.substr (Characters * 4, 4), 2).value_or (0) != 0)) {
              Characters++;
            }
            if ((Characters + 1) * 2 > Width) {
              return EFI_INVALID_PARAMETER;
            }
            break;
          }
          auto Number = NumberValue (Digits, sizeof (UINT64));
          if (!Number) {
            return std::nullopt;
          }
          Value = *Number;
        }
        Current = Value;
        if (Op[0] == EFI_IFR_ONE_OF_OP) {
          Pending = true;
          Depth   = Scope ? 1 : 0;
        } else if (Op[0] == EFI_IFR_CHECKBOX_OP) {
          if (Current > 1) {
            return EFI_INVALID_PARAMETER;
          }
        } else {
          UINT64 Mask    = (Size == 8) ? ~(UINT64)0 : (((UINT64)1 << (8 * Size)) - 1);
          UINT64 Minimum = 0;
          UINT64 Maximum = 0;
          std::memcpy (&Minimum, Op + 14, Size);
          std::memcpy (&Maximum, Op + 14 + Size, Size);
          if (((Current & Mask) < Minimum) || ((Current & Mask) > Maximum)) {
            return EFI_INVALID_PARAMETER;
          }
        }
        break;
      }

      case EFI_IFR_ONE_OF_OPTION_OP:
        if ((Depth > 0) && Pending) {
          if (Length < 6) {
            return std::nullopt;
          }
          UINT8 Option[22] = {};
          std::memcpy (Option, Op + 6, std::min<size_t> (Length - 6, sizeof (Option)));
          if (Read<UINT64> (Option) == Current) {
            Pending = false;
          }
        }
        break;

      case EFI_IFR_END_OP:
        if (Depth > 0) {
          Depth--;
        }
        if ((Depth == 0) && Pending) {
          return EFI_INVALID_PARAMETER;
        }
        break;

      default:
        if (Depth > 0) {
          Depth += Scope ? 1 : 0;
          if (Depth > 0xFF) {
            return std::nullopt;
          }
        }
        break;
    }
    At += Length;
  }
  return EFI_SUCCESS;
}

}  // namespace Ref
