// An OVMF variable store file (OVMF_VARS_4M.fd and the copies QEMU writes): a firmware volume
// holding an authenticated-variable store, then the fault-tolerant-write working block and its
// spare. apeiconfig changes a variable the way the firmware does on flash: the old record's state
// byte loses its "added" bits, the new record goes into the erased space behind the last one.
// Every other byte stays as it was.
#pragma once

#include <Uefi.h>
#include <Pi/PiFirmwareVolume.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tools/ApeiConfig/ToolStatus.h"

namespace ApeiConfig {

#pragma pack(1)
// What the volume's data begins with: which record format follows, and how far the store reaches.
typedef struct {
  EFI_GUID  Signature;      // the authenticated-variable format
  UINT32    Size;           // this header and the records, from the header's start
  UINT8     Format;         // VARIABLE_STORE_FORMATTED
  UINT8     State;          // VARIABLE_STORE_HEALTHY
  UINT16    Reserved;
  UINT32    Reserved1;
} VARIABLE_STORE_HEADER;

// One record of the authenticated format; the name (UCS-2, with its end) and the data follow.
typedef struct {
  UINT16    StartId;        // VARIABLE_START_ID
  UINT8     State;
  UINT8     Reserved;
  UINT32    Attributes;
  UINT64    MonotonicCount;
  EFI_TIME  TimeStamp;
  UINT32    PubKeyIndex;
  UINT32    NameSize;
  UINT32    DataSize;
  EFI_GUID  VendorGuid;
} AUTHENTICATED_VARIABLE_HEADER;

// The fault-tolerant-write working block's header; an empty write queue of 0xFF bytes follows.
typedef struct {
  EFI_GUID  Signature;
  UINT32    Crc;
  UINT8     WorkingBlockState;
  UINT8     Reserved[3];
  UINT64    WriteQueueSize;
} FTW_WORKING_BLOCK_HEADER;
#pragma pack()

TARNEL_CHECK_SIZE (VARIABLE_STORE_HEADER, 28);
TARNEL_CHECK_SIZE (AUTHENTICATED_VARIABLE_HEADER, 60);
TARNEL_CHECK_OFFSET (AUTHENTICATED_VARIABLE_HEADER, NameSize, 36);
TARNEL_CHECK_OFFSET (AUTHENTICATED_VARIABLE_HEADER, VendorGuid, 44);
TARNEL_CHECK_SIZE (FTW_WORKING_BLOCK_HEADER, 32);

constexpr UINT16 VARIABLE_START_ID        = 0x55AA;
constexpr UINT8  VARIABLE_STORE_FORMATTED = 0x5A;
constexpr UINT8  VARIABLE_STORE_HEALTHY   = 0xFE;
// Record states: bits cleared one by one, as flash allows.
constexpr UINT8  VAR_ADDED                 = 0x3F;
constexpr UINT8  VAR_IN_DELETED_TRANSITION = 0xFE;   // ANDed into an added record's state
constexpr UINT8  VAR_DELETED               = 0xFD;   // ANDed in once the new record is there
constexpr size_t VARIABLE_ALIGNMENT        = 4;

struct STORE_VARIABLE {
  size_t                Offset;   // of the header, in the file
  uint32_t              Attributes;
  std::vector<uint8_t>  Data;
};

class VARIABLE_STORE {
public:
  // Reads and checks the whole file. Fails when it cannot be read, and when it is not a store of
  // the shape above (saying what differs): such a file is never written.
  static TOOL_STATUS Read (const std::string &Path, VARIABLE_STORE &Store);

  // The variable's live record, if there is one.
  std::optional<STORE_VARIABLE> Find (const std::u16string &Name, const uint8_t (&Guid)[16]) const;
  // Puts a new record behind the last one and marks the live one deleted; the same attributes and
  // data again change nothing. Fails when the store has no room.
  TOOL_STATUS Set (const std::u16string &Name, const uint8_t (&Guid)[16], uint32_t Attributes, const std::vector<uint8_t> &Data);
  // Marks the live record deleted. Fails when there is none.
  TOOL_STATUS Delete (const std::u16string &Name, const uint8_t (&Guid)[16]);
  // Writes the bytes back to the file read, through a new file renamed over it. Fails, leaving the
  // file as it was, while QEMU has it open.
  TOOL_STATUS Write () const;

  const std::vector<uint8_t> &Bytes () const { return Image; }

private:
  std::string           Path;
  std::vector<uint8_t>  Image;
  size_t                FirstRecord = 0;
  size_t                RecordsEnd = 0;   // where the erased space begins
  size_t                StoreEnd = 0;

  // Offsets of the records of a variable that are still live: added ones first, then those in
  // deleted transition.
  std::vector<size_t> Live (const std::u16string &Name, const uint8_t (&Guid)[16]) const;
  void MarkDeleted (const std::vector<size_t> &Records);
};

}  // namespace ApeiConfig
