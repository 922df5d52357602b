// Operations the units of the HII support library share among themselves and with their tests.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Library/BaseLib.h>

// The package-list GUID of a registered package list, read from its export.
EFI_STATUS EFIAPI GetHandlePackageListGuid (IN EFI_HII_HANDLE Handle, OUT EFI_GUID *Guid);

// Exports one package list into a new pool buffer.
EFI_STATUS ExportPackageList (IN EFI_HII_HANDLE HiiHandle, OUT UINT8 **PackageList, OUT UINTN *Length);

// The HII handle of the first package list registered for DriverHandle, or null when the driver
// registered none. No list at all (an empty database, or one that cannot be listed) is EFI_NOT_FOUND.
EFI_STATUS FindPackageListOfDriver (IN EFI_HANDLE DriverHandle, OUT EFI_HII_HANDLE *HiiHandle);

// ---------------------------------------------------------------------------------------------
// Configuration strings

// Kinds of header field that DecodeConfigHdrField understands.
#define CONFIG_FIELD_GUID 0
#define CONFIG_FIELD_NAME 1
#define CONFIG_FIELD_PATH 2

// One byte range of a configuration response. A block list is a pool list head followed by
// these nodes in ascending Offset; after ParseBlockRequest no two of them overlap or touch.
typedef struct {
  LIST_ENTRY Entry;
  UINT16     Offset;
  UINT16     Width;
} REQUEST_BLOCK;

// The byte image of ParseBlockRequest starts at this size and grows in steps of it.
#define CONFIG_IMAGE_STEP 512

// Characters of a text constant, without its terminator.
template <UINTN N>
constexpr UINTN TextLength (const CHAR16 (&)[N])
{
  return N - 1;
}

// The header's field names by CONFIG_FIELD_*, and their lengths.
extern const CHAR16 CONFIG_HDR_FIELDS[3][7];
extern const UINT8  CONFIG_HDR_FIELD_LENGTHS[3];

// Characters of the value at String: up to the next "&" or the end.
UINTN ConfigValueLength (IN CONST CHAR16 *String);

// Characters of the value at String, up to "&" or the end; MAX_UINTN if one is no hex digit.
UINTN HexValueLength (IN CONST CHAR16 *String);

// Writes Text at Out and answers the position of its terminator there.
CHAR16 *AppendText (OUT CHAR16 *Out, IN CONST CHAR16 *Text);

// Decodes the number at String into a value of at most MaxBytes bytes. Leading zero digits are
// fine (requests spell widths with 16 digits); significant bytes beyond MaxBytes are refused.
EFI_STATUS DecodeHexValue (IN CONST CHAR16 *String, IN UINTN MaxBytes, OUT UINT64 *Value, OUT UINTN *Digits);

// TRUE when the fields that run from StartSearchString up to StopSearchString are the same in
// both strings (case-sensitive).
BOOLEAN CompareConfigHdrField (
  IN CONST CHAR16 *FirstString,
  IN CONST CHAR16 *SecondString,
  IN CONST CHAR16 *StartSearchString,
  IN CONST CHAR16 *StopSearchString);

// For other callers (the module writes its headers in lower case already): lower-cases the hex
// digits A-F of every value (from "=" up to the next "&") in place.
CHAR16 *LowerConfigHexDigits (IN OUT CHAR16 *ConfigString);

// Decodes the header value at String (up to the next "&" or the end) into a new pool buffer:
// the 16 bytes of a GUID, a CHAR16 name with its terminator, or device path bytes. A value with
// a character that is no hex digit, a GUID that is not 32 digits long and a device path that is
// not well formed within its bytes are refused with EFI_INVALID_PARAMETER.
EFI_STATUS DecodeConfigHdrField (
  IN CONST CHAR16 *String,
  IN UINT8         Kind,
  OUT VOID       **Buffer);

// Decodes the hex number at ValueString (most significant digit first, up to "&" or the end)
// into a new pool buffer, least significant byte first, and gives the number of digits. An empty
// number or a character that is no hex digit is refused with EFI_INVALID_PARAMETER.
EFI_STATUS DecodeHexNumber (
  IN CONST CHAR16 *ValueString,
  OUT UINT8      **ValueData,
  OUT UINTN       *ValueLength);

// The value text of the first "&Name=" element of ConfigResp, or null when there is none.
CONST CHAR16 *FindNameValue (
  IN CONST CHAR16 *ConfigResp,
  IN CONST CHAR16 *Name);

// Bytes, terminator included, of the string whose value text (four hex digits per character; a
// group of zeros ends the string) is at ValueText.
EFI_STATUS StringSizeOfValue (IN CONST CHAR16 *ValueText, OUT UINTN *Size);

// For other callers (the form walk finds a name's value with FindNameValue and decodes it itself):
// the number of the first "&Name=" element of Request, which the caller knows to be there.
EFI_STATUS GetValueOfName (
  IN CONST CHAR16 *Request,
  IN CONST CHAR16 *Name,
  OUT UINT64      *Value);

// For other callers, as GetValueOfName: StringSizeOfValue of the first "&Name=" element of
// Request, which the caller knows to be there.
EFI_STATUS GetStringSizeOfName (
  IN CONST CHAR16 *Request,
  IN CONST CHAR16 *Name,
  OUT UINTN       *Size);

// Turns the OFFSET/WIDTH/VALUE blocks of a response into a zero-filled byte image holding the
// values and a sorted list of the ranges they covered. Both are the caller's; release them with
// FreePool and FreeBlockList. A number that is no hex is refused with EFI_INVALID_PARAMETER; a
// VALUE longer than its WIDTH is cut to it (HiiCheckConfigBlocks refuses it).
EFI_STATUS ParseBlockRequest (
  IN CONST CHAR16 *ConfigResp,
  OUT LIST_ENTRY **BlockList,
  OUT UINT8      **Image);

// TRUE when Offset..Offset+Width lies inside one block of BlockList, or when there is no list.
BOOLEAN IsBlockInRequest (
  IN CONST LIST_ENTRY *BlockList OPTIONAL,
  IN UINT16                      Offset,
  IN UINT16                      Width);

// Frees every node of a block list and its head.
VOID FreeBlockList (IN LIST_ENTRY *BlockList OPTIONAL);

// Frees a block list when it leaves scope, unless it was released to a new owner: POOL_GUARD's
// sibling for lists.
class BLOCK_LIST_GUARD {
public:
  BLOCK_LIST_GUARD () = default;
  ~BLOCK_LIST_GUARD () { FreeBlockList (mList); }
  BLOCK_LIST_GUARD (const BLOCK_LIST_GUARD &)            = delete;
  BLOCK_LIST_GUARD &operator= (const BLOCK_LIST_GUARD &) = delete;

  LIST_ENTRY *Get () const { return mList; }
  explicit    operator bool () const { return mList != NULL; }
  // Takes a list that no guard holds yet.
  void Take (LIST_ENTRY *List) { mList = List; }
  // Where a callee that writes its list only on success puts it.
  LIST_ENTRY **Receive () { return &mList; }
  LIST_ENTRY  *Release ()
  {
    LIST_ENTRY *List = mList;
    mList            = NULL;
    return List;
  }

private:
  LIST_ENTRY *mList = NULL;
};

// A parsed block list's head: the list (handed out as its LIST_ENTRY) and its blocks in an array.
struct BLOCK_LIST {
  LIST_ENTRY            Link;
  UINTN                 Count;
  CONST REQUEST_BLOCK **Index; // Count blocks in ascending Offset, for IsBlockInRequest to halve; null until parsed
};

// A block list of one block over the first Width bytes of a store, in the caller's memory (not to
// be given to FreeBlockList).
struct WHOLE_BLOCK_LIST {
  BLOCK_LIST           List;
  REQUEST_BLOCK        Block;
  CONST REQUEST_BLOCK *Index[1];
};
LIST_ENTRY *InitializeWholeBlockList (OUT WHOLE_BLOCK_LIST *List, IN UINT16 Width);

// ---------------------------------------------------------------------------------------------
// Validation and defaults

#define VALUE_ACTION_SET_DEFAULTS 1
#define VALUE_ACTION_VALIDATE     2

// Fetches the configuration behind Request (null: the whole database) and, block by block,
// routes the defaults of DefaultId back to the drivers or checks the current values against
// their forms.
BOOLEAN ApplyFormValueAction (
  IN CONST EFI_STRING Request OPTIONAL,
  IN UINT16                   DefaultId,
  IN UINT8                    Action);

// TRUE when something (an element) follows the PATH value of the header.
BOOLEAN RequestHasElements (IN CONST CHAR16 *ConfigString);

// Checks one store's current configuration against the forms of its package list: its blocks,
// or else what stands behind its PATH, as names. A response with nothing behind its PATH has
// nothing to check.
EFI_STATUS ValidateConfigResponse (
  IN CONST CHAR16   *ConfigResp,
  IN CONST UINT8    *PackageList,
  IN UINTN           PackageListLength,
  IN CONST EFI_GUID *VarGuid,
  IN CONST CHAR16   *VarName,
  IN EFI_HII_HANDLE  HiiHandle);

// Walks the first form package of PackageList and checks every question of the store named by
// VarGuid and VarName whose value the response carries. Image and BlockList describe buffer
// storage; NameValue selects name/value storage, whose values come from ConfigResp. A null
// PackageList, VarGuid, VarName or ConfigResp, or a buffer check without Image, is refused.
EFI_STATUS ValidateQuestionsAgainstForm (
  IN CONST UINT8                *PackageList,
  IN UINTN                       PackageListLength,
  IN CONST EFI_GUID             *VarGuid,
  IN CONST CHAR16               *VarName,
  IN CONST UINT8 *Image          OPTIONAL,
  IN CONST LIST_ENTRY *BlockList OPTIONAL,
  IN CONST CHAR16               *ConfigResp,
  IN EFI_HII_HANDLE              HiiHandle,
  IN BOOLEAN                     NameValue);
