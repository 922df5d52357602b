// EFI_HASH_PROTOCOL (UEFI 2.3.1) and the algorithm GUIDs it is asked for.
#pragma once

#include <Uefi.h>

// Declares the hashing protocol and its digest types. A caller names an algorithm by GUID, learns
// the digest length from GetHashSize, points the matching union member at a buffer of that length
// and calls Hash.
typedef struct _EFI_HASH_PROTOCOL EFI_HASH_PROTOCOL;

typedef UINT8 EFI_MD5_HASH[16];
typedef UINT8 EFI_SHA1_HASH[20];
typedef UINT8 EFI_SHA224_HASH[28];
typedef UINT8 EFI_SHA256_HASH[32];
typedef UINT8 EFI_SHA384_HASH[48];
typedef UINT8 EFI_SHA512_HASH[64];

// The caller points the member of its algorithm at a buffer of GetHashSize bytes.
typedef union {
  EFI_MD5_HASH    *Md5Hash;
  EFI_SHA1_HASH   *Sha1Hash;
  EFI_SHA224_HASH *Sha224Hash;
  EFI_SHA256_HASH *Sha256Hash;
  EFI_SHA384_HASH *Sha384Hash;
  EFI_SHA512_HASH *Sha512Hash;
} EFI_HASH_OUTPUT;
// Only pointers are held, so the union stays 8 bytes whether the digest has 16 bytes or 64.
TARNEL_CHECK_SIZE (EFI_HASH_OUTPUT, 8);

typedef EFI_STATUS (EFIAPI *EFI_HASH_GET_HASH_SIZE) (IN CONST EFI_HASH_PROTOCOL *This, IN CONST EFI_GUID *HashAlgorithm, OUT UINTN *HashSize);
typedef EFI_STATUS (EFIAPI *EFI_HASH_HASH) (IN CONST EFI_HASH_PROTOCOL *This, IN CONST EFI_GUID *HashAlgorithm, IN BOOLEAN Extend, IN CONST UINT8 *Message, IN UINT64 MessageSize, IN OUT EFI_HASH_OUTPUT *Hash);

struct _EFI_HASH_PROTOCOL {
  EFI_HASH_GET_HASH_SIZE GetHashSize;
  EFI_HASH_HASH          Hash;
};
TARNEL_CHECK_SIZE (EFI_HASH_PROTOCOL, 16);

inline EFI_GUID gEfiHashProtocolGuid               = { 0xc5184932, 0xdba5, 0x46db, { 0xa5, 0xba, 0xcc, 0x0b, 0xda, 0x9c, 0x14, 0x35 } };
inline EFI_GUID gEfiHashServiceBindingProtocolGuid = { 0x42881c98, 0xa4f3, 0x44b0, { 0xa3, 0x9d, 0xdf, 0xa1, 0x86, 0x67, 0xd8, 0xcd } };
inline EFI_GUID gEfiHashAlgorithmSha1Guid          = { 0x2ae9d80f, 0x3fb2, 0x4095, { 0xb7, 0xb1, 0xe9, 0x31, 0x57, 0xb9, 0x46, 0xb6 } };
inline EFI_GUID gEfiHashAlgorithmSha256Guid        = { 0x51aa59de, 0xfdf2, 0x4ea3, { 0xbc, 0x63, 0x87, 0x5f, 0xb7, 0x84, 0x2e, 0xe9 } };
