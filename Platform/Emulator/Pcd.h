// The emulated PCD database: PI EFI_PCD_PROTOCOL for dynamic-ex tokens and GET_PCD_INFO_PROTOCOL with the
// platform's SKU, both installed at every Reset (). The database starts empty.
#pragma once

#include <Uefi.h>

namespace Emu {

// Defines (or redefines) a 64-bit token in a token space.
void SetPcd64 (const EFI_GUID &TokenSpace, UINTN TokenNumber, UINT64 Value);
// Removes a token; the space goes when its last token goes.
void ErasePcd (const EFI_GUID &TokenSpace, UINTN TokenNumber);
// The SKU the database runs with, as GetSku reports it (0 after Reset ()).
void SetSku (UINTN SkuId);
// Get calls for tokens that do not exist: real PCD drivers assert on them, so callers must ask first.
UINTN UnknownPcdReads ();

}  // namespace Emu
