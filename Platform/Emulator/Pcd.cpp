// PI EFI_PCD_PROTOCOL and GET_PCD_INFO_PROTOCOL on the emulated platform.
#include "Platform/Emulator/Pcd.h"

#include "Platform/Emulator/Emulator.h"

#include <Protocol/GetPcdInfo.h>
#include <Protocol/PiPcd.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace Emu {

namespace {

// Serves a token database through two firmware protocols, one to read and write values and one to
// describe tokens and the SKU. Tokens sit in ordered maps, first by token space GUID and then by
// number; the value accessors look them up with Find, and the enumeration calls follow the map
// order. StartPcd creates the shared mPcd state without tokens and installs both protocols, so it
// has to run before the other functions. SetPcd64 and ErasePcd then change which tokens exist.
struct GUID_LESS {
  // Comparing raw bytes gives the map a consistent order, though not the numeric one: Data1 is
  // stored little-endian, so 0x00000100 (00 01 00 00) sorts before 0x00000001 (01 00 00 00).
  bool operator() (const EFI_GUID &A, const EFI_GUID &B) const { return std::memcmp (&A, &B, sizeof (EFI_GUID)) < 0; }
};

// The length of Bytes is the size that GetSize and GetInfoEx report, and the number of bytes that
// numeric reads and writes copy. For a numeric token it must not exceed 8, the size of the UINT64
// on the other side of the copy.
struct TOKEN {
  PCD_TYPE            Type;
  std::vector<UINT8>  Bytes;   // little-endian value, or the buffer of a pointer token
};

using TOKEN_SPACE = std::map<UINTN, TOKEN>;

struct PCD_STATE {
  EFI_PCD_PROTOCOL                              Pcd;
  GET_PCD_INFO_PROTOCOL                         Info;
  std::map<EFI_GUID, TOKEN_SPACE, GUID_LESS>    Spaces;
  UINTN                                         Sku;
  // Counts numeric and pointer reads that found no token or one of the wrong kind. GetSize on a
  // missing token answers 0 without counting.
  UINTN                                         UnknownReads;
};

std::unique_ptr<PCD_STATE>  mPcd;

// Indexed by PCD_TYPE, in bytes: the four integer widths, then BOOL, then 0 for PTR, whose size is
// that of its own buffer.
constexpr UINTN  TypeSize[] = { 1, 2, 4, 8, 1, 0 };

TOKEN *
Find (const EFI_GUID *Guid, UINTN TokenNumber)
{
  if (Guid == nullptr) {
    return nullptr;
  }

  auto  Space = mPcd->Spaces.find (*Guid);

  if (Space == mPcd->Spaces.end ()) {
    return nullptr;
  }

  auto  Token = Space->second.find (TokenNumber);

  return (Token == Space->second.end ()) ? nullptr : &Token->second;
}

// Numeric read: the value as stored, or 0 for a token that does not exist.
UINT64
GetNumber (const EFI_GUID *Guid, UINTN TokenNumber)
{
  TOKEN   *Token = Find (Guid, TokenNumber);
  UINT64  Value  = 0;

  // A pointer token is turned away here because its buffer can be longer than Value, and the copy
  // below goes by the token's size.
  if ((Token == nullptr) || (Token->Type == PCD_TYPE_PTR)) {
    mPcd->UnknownReads++;
    return 0;
  }

  // Value starts at 0, so a short token fills only the low bytes: the two bytes 34 12 read as
  // 0x1234.
  std::memcpy (&Value, Token->Bytes.data (), Token->Bytes.size ());
  return Value;
}

EFI_STATUS
SetNumber (const EFI_GUID *Guid, UINTN TokenNumber, PCD_TYPE Type, UINT64 Value)
{
  TOKEN  *Token = Find (Guid, TokenNumber);

  if (Token == nullptr) {
    return EFI_NOT_FOUND;
  }

  // The type has to match exactly. A Set32 on a 64-bit token is refused and leaves the value
  // alone, rather than copying 8 bytes that carry only 32 bits of input.
  if (Token->Type != Type) {
    return EFI_INVALID_PARAMETER;
  }

  std::memcpy (Token->Bytes.data (), &Value, Token->Bytes.size ());
  return EFI_SUCCESS;
}

VOID EFIAPI PcdSetSku (UINTN SkuId) { mPcd->Sku = SkuId; }
UINT8 EFIAPI PcdGet8 (const EFI_GUID *Guid, UINTN Token) { return static_cast<UINT8> (GetNumber (Guid, Token)); }
UINT16 EFIAPI PcdGet16 (const EFI_GUID *Guid, UINTN Token) { return static_cast<UINT16> (GetNumber (Guid, Token)); }
UINT32 EFIAPI PcdGet32 (const EFI_GUID *Guid, UINTN Token) { return static_cast<UINT32> (GetNumber (Guid, Token)); }
UINT64 EFIAPI
PcdGet64 (const EFI_GUID *Guid, UINTN Token)
{
  EFI_STATUS  Refusal;

  // The getter has no status to return, so an injected fault shows up as the value 0. It does not
  // add to UnknownReads.
  return ServiceRefused ("Get64", &Refusal) ? 0 : GetNumber (Guid, Token);
}

BOOLEAN EFIAPI PcdGetBool (const EFI_GUID *Guid, UINTN Token) { return GetNumber (Guid, Token) != 0 ? TRUE : FALSE; }

VOID *EFIAPI
PcdGetPtr (const EFI_GUID *Guid, UINTN TokenNumber)
{
  TOKEN  *Token = Find (Guid, TokenNumber);

  if ((Token == nullptr) || (Token->Type != PCD_TYPE_PTR)) {
    mPcd->UnknownReads++;
    return nullptr;
  }

  // The caller gets the token's own buffer, not a copy; it is valid until the token is erased or
  // its bytes are reallocated.
  return Token->Bytes.data ();
}

UINTN EFIAPI
PcdGetSize (const EFI_GUID *Guid, UINTN TokenNumber)
{
  TOKEN  *Token = Find (Guid, TokenNumber);

  return (Token == nullptr) ? 0 : Token->Bytes.size ();
}

EFI_STATUS EFIAPI PcdSet8 (const EFI_GUID *Guid, UINTN Token, UINT8 Value) { return SetNumber (Guid, Token, PCD_TYPE_8, Value); }
EFI_STATUS EFIAPI PcdSet16 (const EFI_GUID *Guid, UINTN Token, UINT16 Value) { return SetNumber (Guid, Token, PCD_TYPE_16, Value); }
EFI_STATUS EFIAPI PcdSet32 (const EFI_GUID *Guid, UINTN Token, UINT32 Value) { return SetNumber (Guid, Token, PCD_TYPE_32, Value); }
EFI_STATUS EFIAPI PcdSet64 (const EFI_GUID *Guid, UINTN Token, UINT64 Value) { return SetNumber (Guid, Token, PCD_TYPE_64, Value); }
EFI_STATUS EFIAPI PcdSetBool (const EFI_GUID *Guid, UINTN Token, BOOLEAN Value) { return SetNumber (Guid, Token, PCD_TYPE_BOOL, Value); }

EFI_STATUS EFIAPI
PcdSetPtr (const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfValue, VOID *Buffer)
{
  TOKEN  *Token = Find (Guid, TokenNumber);

  if ((SizeOfValue == nullptr) || ((Buffer == nullptr) && (*SizeOfValue != 0))) {
    return EFI_INVALID_PARAMETER;
  }

  if (Token == nullptr) {
    return EFI_NOT_FOUND;
  }

  if (Token->Type != PCD_TYPE_PTR) {
    return EFI_INVALID_PARAMETER;
  }

  // A pointer token keeps its size; a longer value is refused with the size it can take.
  if (*SizeOfValue > Token->Bytes.size ()) {
    *SizeOfValue = Token->Bytes.size ();
    return EFI_INVALID_PARAMETER;
  }

  // A value of size 0 may come without a buffer: nothing is copied from it.
  if (*SizeOfValue != 0) {
    // A shorter value replaces only the front of the buffer; the bytes behind it and the reported
    // size stay.
    std::memcpy (Token->Bytes.data (), Buffer, *SizeOfValue);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
PcdCallbackOnSet (const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI
PcdCancelCallback (const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK)
{
  return EFI_UNSUPPORTED;
}

// 0 asks for the first token of the space; after the last one the answer is 0.
EFI_STATUS EFIAPI
PcdGetNextToken (const EFI_GUID *Guid, UINTN *TokenNumber)
{
  EFI_STATUS  Refusal;

  if (ServiceRefused ("GetNextToken", &Refusal)) {
    return Refusal;
  }

  if ((Guid == nullptr) || (TokenNumber == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  auto  Space = mPcd->Spaces.find (*Guid);

  if (Space == mPcd->Spaces.end ()) {
    return EFI_NOT_FOUND;
  }

  const TOKEN_SPACE  &Tokens = Space->second;

  // begin () is valid because a space is never empty: SetPcd64 creates it along with a token, and
  // ErasePcd removes it with its last one.
  if (*TokenNumber == 0) {
    *TokenNumber = Tokens.begin ()->first;
    return EFI_SUCCESS;
  }

  auto  Token = Tokens.find (*TokenNumber);

  if (Token == Tokens.end ()) {
    return EFI_NOT_FOUND;
  }

  // With tokens 3 and 7, successive calls turn 0 into 3, 3 into 7 and 7 into 0, which ends the
  // walk.
  ++Token;
  *TokenNumber = (Token == Tokens.end ()) ? 0 : Token->first;
  return EFI_SUCCESS;
}

// NULL asks for the first token space; after the last one the answer is NULL.
EFI_STATUS EFIAPI
PcdGetNextTokenSpace (const EFI_GUID **Guid)
{
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  if (mPcd->Spaces.empty ()) {
    return EFI_NOT_FOUND;
  }

  if (*Guid == nullptr) {
    *Guid = &mPcd->Spaces.begin ()->first;
    return EFI_SUCCESS;
  }

  // The lookup goes by GUID value, so the caller may pass its own copy. The answer points at the
  // map's key, which stays in place until that space is erased.
  auto  Space = mPcd->Spaces.find (**Guid);

  if (Space == mPcd->Spaces.end ()) {
    return EFI_NOT_FOUND;
  }

  ++Space;
  *Guid = (Space == mPcd->Spaces.end ()) ? nullptr : &Space->first;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
InfoGetInfoEx (const EFI_GUID *Guid, UINTN TokenNumber, PCD_INFO *PcdInfo)
{
  if (PcdInfo == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  TOKEN  *Token = Find (Guid, TokenNumber);

  if (Token == nullptr) {
    return EFI_NOT_FOUND;
  }

  PcdInfo->PcdType = Token->Type;
  PcdInfo->PcdSize = Token->Bytes.size ();
  PcdInfo->PcdName = nullptr;
  return EFI_SUCCESS;
}

// The platform defines no tokens outside a token space.
EFI_STATUS EFIAPI
InfoGetInfo (UINTN, PCD_INFO *PcdInfo)
{
  return (PcdInfo == nullptr) ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

UINTN EFIAPI
InfoGetSku ()
{
  EFI_STATUS  Refusal;

  return ServiceRefused ("GetSku", &Refusal) ? 0 : mPcd->Sku;
}

}  // namespace

void
SetPcd64 (const EFI_GUID &TokenSpace, UINTN TokenNumber, UINT64 Value)
{
  // Indexing creates a missing space or token, so defining and redefining take the same path.
  TOKEN  &Token = mPcd->Spaces[TokenSpace][TokenNumber];

  Token.Type = PCD_TYPE_64;
  Token.Bytes.assign (TypeSize[PCD_TYPE_64], 0);
  std::memcpy (Token.Bytes.data (), &Value, sizeof (Value));
}

void
ErasePcd (const EFI_GUID &TokenSpace, UINTN TokenNumber)
{
  auto  Space = mPcd->Spaces.find (TokenSpace);

  if (Space != mPcd->Spaces.end ()) {
    Space->second.erase (TokenNumber);
    // Dropping the empty space keeps PcdGetNextToken from reading the first token of an empty map.
    if (Space->second.empty ()) {
      mPcd->Spaces.erase (Space);
    }
  }
}

void
SetSku (UINTN SkuId)
{
  mPcd->Sku = SkuId;
}

UINTN
UnknownPcdReads ()
{
  return mPcd->UnknownReads;
}

void
StartPcd ()
{
  // make_unique zero-initializes the plain members, so the SKU and the count of unknown reads
  // start at 0.
  mPcd = std::make_unique<PCD_STATE> ();

  EFI_PCD_PROTOCOL  &Pcd = mPcd->Pcd;

  Pcd.SetSku            = PcdSetSku;
  Pcd.Get8              = PcdGet8;
  Pcd.Get16             = PcdGet16;
  Pcd.Get32             = PcdGet32;
  Pcd.Get64             = PcdGet64;
  Pcd.GetPtr            = PcdGetPtr;
  Pcd.GetBool           = PcdGetBool;
  Pcd.GetSize           = PcdGetSize;
  Pcd.Set8              = PcdSet8;
  Pcd.Set16             = PcdSet16;
  Pcd.Set32             = PcdSet32;
  Pcd.Set64             = PcdSet64;
  Pcd.SetPtr            = PcdSetPtr;
  Pcd.SetBool           = PcdSetBool;
  Pcd.CallbackOnSet     = PcdCallbackOnSet;
  Pcd.CancelCallback    = PcdCancelCallback;
  Pcd.GetNextToken      = PcdGetNextToken;
  Pcd.GetNextTokenSpace = PcdGetNextTokenSpace;

  mPcd->Info.GetInfo   = InfoGetInfo;
  mPcd->Info.GetInfoEx = InfoGetInfoEx;
  mPcd->Info.GetSku    = InfoGetSku;

  InstallProtocol (gEfiPcdProtocolGuid, &mPcd->Pcd);
  InstallProtocol (gGetPcdInfoProtocolGuid, &mPcd->Info);
}

}  // namespace Emu
