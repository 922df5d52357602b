// The emulated UEFI hash protocol (SHA-1 and SHA-256 through OpenSSL's libcrypto), installed at every Reset ().
#pragma once

#include <Uefi.h>

#include <array>
#include <vector>

namespace Emu {

// The same digest that the emulated protocol computes, for fixtures that need a region's expected digest.
std::array<UINT8, 32> Sha256 (const VOID *Data, UINTN Size);

// What the module asked the hash protocol to hash, in call order.
struct HASH_CALL {
  EFI_GUID  Algorithm;
  UINT64    Address;
  UINT64    Size;
  bool      Extend;
};
const std::vector<HASH_CALL> &HashCalls ();

// Makes GetHashSize report Size for SHA-256 (0 restores the real 32), to play a broken platform.
void SetSha256HashSize (UINTN Size);

}  // namespace Emu
