// The flash device map: a table the platform leaves in memory that lists the regions of its flash part.
// All fields are little-endian and the map need not be aligned.
#pragma once

#include <Uefi.h>

#define FLASH_MAP_SIGNATURE SIGNATURE_32 ('Q', 'F', 'D', 'M')

// Digest method of a map; only SHA-256 is understood.
#define FLASH_MAP_HASH_SHA256 0

// Entry attribute bit 0: the region is not verified against its digest.
#define FLASH_MAP_ATTRIBUTE_UNVERIFIED 0x00000001

#define FLASH_MAP_SHA256_DIGEST_SIZE 32

#pragma pack(1)
typedef struct {
  UINT32 Signature;   // "QFDM"
  UINT32 MapSize;     // header and entries together
  UINT32 EntryOffset; // from the header's first byte to the first entry
  UINT32 EntrySize;   // stride of the entries
  UINT8  HashMethod;
  UINT8  Reserved[3]; // not interpreted; counted in the checksum
  UINT64 BaseAddress; // added to every entry's RegionOffset
} FLASH_MAP_HEADER;

// An entry as the reader needs it: the fixed fields and room for a SHA-256 digest. A map's EntrySize may be larger.
typedef struct {
  EFI_GUID RegionType;
  UINT8    RegionId[16];
  UINT64   RegionOffset;
  UINT64   RegionSize;
  UINT32   Attributes;
  UINT8    Digest[FLASH_MAP_SHA256_DIGEST_SIZE];
} FLASH_MAP_ENTRY;

// RegionId of the entries of type gSkuStoreRegionTypeGuid.
typedef struct {
  UINT16 SkuId;
  UINT16 StoreId;
  UINT16 StoreFlags; // bit 15 set: left out of SKU searches
  UINT8  Reserved[10];
} SKU_REGION_ID;
#pragma pack()

TARNEL_CHECK_SIZE (FLASH_MAP_HEADER, 28);
TARNEL_CHECK_OFFSET (FLASH_MAP_HEADER, HashMethod, 16);
TARNEL_CHECK_OFFSET (FLASH_MAP_HEADER, BaseAddress, 20);
TARNEL_CHECK_OFFSET (FLASH_MAP_ENTRY, RegionId, 16);
TARNEL_CHECK_OFFSET (FLASH_MAP_ENTRY, RegionOffset, 32);
TARNEL_CHECK_OFFSET (FLASH_MAP_ENTRY, RegionSize, 40);
TARNEL_CHECK_OFFSET (FLASH_MAP_ENTRY, Attributes, 48);
TARNEL_CHECK_OFFSET (FLASH_MAP_ENTRY, Digest, 52);
TARNEL_CHECK_SIZE (FLASH_MAP_ENTRY, 84);
TARNEL_CHECK_SIZE (SKU_REGION_ID, 16);

#define SKU_REGION_STORE_FLAG_EXCLUDED 0x8000

// PcdFlashMapAddress: the map's address as a 64-bit dynamic-ex PCD; 0 means there is no map.
#define PCD_FLASH_MAP_ADDRESS_TOKEN 0x30000017

inline EFI_GUID gFlashMapTokenSpaceGuid = { 0xc51f1883, 0xdf00, 0x4f6a, { 0x08, 0xa0, 0x36, 0x9f, 0x60, 0x98, 0xfd, 0xaf } };
inline EFI_GUID gVariableRegionTypeGuid = { 0xd9ddaca2, 0x0816, 0x48f3, { 0xad, 0xed, 0x6b, 0x71, 0x65, 0x6b, 0x24, 0x8a } };
inline EFI_GUID gSkuStoreRegionTypeGuid = { 0x773c5374, 0x81d1, 0x4d43, { 0xb2, 0x93, 0xf3, 0xd7, 0x4f, 0x18, 0x1d, 0x6b } };
