// Dynamic-ex PCDs through the PI PCD protocol.
#pragma once

#include <Uefi.h>

// The value of a 64-bit dynamic-ex PCD, or 0 when the PCD protocol is missing or its token space
// does not hold TokenNumber. The token is looked for first because real PCD drivers assert or
// answer garbage for a token they do not know.
UINT64 EFIAPI LibPcdGetEx64 (IN CONST GUID *TokenSpace, IN UINTN TokenNumber);
