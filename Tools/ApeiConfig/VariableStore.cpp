#include "Tools/ApeiConfig/VariableStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ApeiConfig {

namespace {

// The volume's file system: the platform's non-volatile data.
constexpr EFI_GUID SYSTEM_NV_DATA_FV_GUID = { 0xfff12b8d, 0x7696, 0x4c8b, { 0xa9, 0x85, 0x27, 0x47, 0x07, 0x5b, 0x4f, 0x50 } };
// The store's records carry the authenticated-variable header.
constexpr EFI_GUID AUTHENTICATED_VARIABLE_GUID = { 0xaaf32c78, 0x947b, 0x439a, { 0xa1, 0x80, 0x2e, 0x14, 0x4e, 0xc3, 0x77, 0x92 } };
constexpr EFI_GUID FTW_WORKING_BLOCK_GUID = { 0x9e58292b, 0x7c68, 0x497d, { 0xa0, 0xce, 0x65, 0x00, 0xfd, 0x9f, 0x1b, 0x95 } };
constexpr UINT8    FV_REVISION = 2;

// The states a record passes through when the firmware replaces or deletes it.
constexpr UINT8 KNOWN_STATES[] = {
  VAR_ADDED, VAR_ADDED & VAR_IN_DELETED_TRANSITION, VAR_ADDED & VAR_DELETED,
  VAR_ADDED & VAR_IN_DELETED_TRANSITION & VAR_DELETED,
};

size_t Align (size_t Offset) { return (Offset + VARIABLE_ALIGNMENT - 1) & ~(VARIABLE_ALIGNMENT - 1); }

template <typename T>
T ReadAt (const std::vector<uint8_t> &Image, size_t Offset)
{
  T Value;
  std::memcpy (&Value, Image.data () + Offset, sizeof (T));
  return Value;
}

bool SameGuid (const EFI_GUID &Guid, const uint8_t *Bytes) { return std::memcmp (&Guid, Bytes, sizeof (Guid)) == 0; }

bool Erased (const std::vector<uint8_t> &Image, size_t From, size_t To)
{
  for (size_t Offset = From; Offset < To; Offset++) {
    if (Image[Offset] != 0xFF) {
      return false;
    }
  }
  return true;
}

std::string Hex (size_t Value)
{
  char Text[24];
  std::snprintf (Text, sizeof (Text), "0x%zx", Value);
  return Text;
}

// The checks of a store file, each answering a failure that says what differs.
struct CHECKER {
  const std::string           &Path;
  const std::vector<uint8_t>  &Image;

  TOOL_STATUS Refuse (const std::string &Why) const
  {
    return Fail (Path + " is not a variable store apeiconfig knows (" + Why + "); left untouched");
  }

  // The volume header: where the store header begins, and the block size.
  TOOL_STATUS Volume (size_t &HeaderLength, size_t &Block) const
  {
    if (Image.size () < sizeof (EFI_FIRMWARE_VOLUME_HEADER) + sizeof (EFI_FV_BLOCK_MAP_ENTRY)) {
      return Refuse ("only " + std::to_string (Image.size ()) + " bytes");
    }
    auto Header = ReadAt<EFI_FIRMWARE_VOLUME_HEADER> (Image, 0);
    if (Header.Signature != EFI_FVH_SIGNATURE) {
      return Refuse ("no firmware volume signature");
    }
    if (!SameGuid (SYSTEM_NV_DATA_FV_GUID, Image.data () + offsetof (EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid))) {
      return Refuse ("the volume holds no non-volatile data");
    }
    if (Header.FvLength != Image.size ()) {
      return Refuse ("the volume has " + std::to_string (Header.FvLength) + " bytes, the file " + std::to_string (Image.size ()));
    }
    if ((Header.Revision != FV_REVISION) || (Header.ExtHeaderOffset != 0) || (Header.HeaderLength % 2 != 0) ||
        (Header.HeaderLength < sizeof (EFI_FIRMWARE_VOLUME_HEADER) + sizeof (EFI_FV_BLOCK_MAP_ENTRY)) ||
        (Header.HeaderLength + sizeof (VARIABLE_STORE_HEADER) > Image.size ())) {
      return Refuse ("a volume header of another shape");
    }
    UINT16 Sum = 0;
    for (size_t Offset = 0; Offset < Header.HeaderLength; Offset += 2) {
      Sum = (UINT16)(Sum + ReadAt<UINT16> (Image, Offset));
    }
    if (Sum != 0) {
      return Refuse ("the volume header's checksum does not hold");
    }
    // The block map ends with a zero entry inside the header and covers the volume.
    uint64_t Covered = 0;
    size_t   Length  = 0;
    for (size_t Entry = offsetof (EFI_FIRMWARE_VOLUME_HEADER, BlockMap);; Entry += sizeof (EFI_FV_BLOCK_MAP_ENTRY)) {
      if (Entry + sizeof (EFI_FV_BLOCK_MAP_ENTRY) > Header.HeaderLength) {
        return Refuse ("a block map without its end");
      }
      auto Map = ReadAt<EFI_FV_BLOCK_MAP_ENTRY> (Image, Entry);
      if ((Map.NumBlocks == 0) && (Map.Length == 0)) {
        break;
      }
      Covered += (uint64_t)Map.NumBlocks * Map.Length;
      Length = (Length == 0) ? Map.Length : Length;
    }
    if ((Covered != Header.FvLength) || (Length == 0)) {
      return Refuse ("the block map does not cover the volume");
    }
    HeaderLength = Header.HeaderLength;
    Block        = Length;
    return Success ();
  }

  // The store header: where the store ends.
  TOOL_STATUS Store (size_t At, size_t &End) const
  {
    auto Header = ReadAt<VARIABLE_STORE_HEADER> (Image, At);
    if (!SameGuid (AUTHENTICATED_VARIABLE_GUID, Image.data () + At + offsetof (VARIABLE_STORE_HEADER, Signature))) {
      return Refuse ("no authenticated-variable store in the volume");
    }
    if ((Header.Format != VARIABLE_STORE_FORMATTED) || (Header.State != VARIABLE_STORE_HEALTHY)) {
      return Refuse ("the store is not formatted and healthy");
    }
    if ((Header.Size < sizeof (VARIABLE_STORE_HEADER)) || (At + Header.Size > Image.size ())) {
      return Refuse ("a store of " + std::to_string (Header.Size) + " bytes");
    }
    End = At + Header.Size;
    return Success ();
  }

  // The records from At: where the erased space behind them begins.
  TOOL_STATUS Records (size_t At, size_t End, size_t &RecordsEnd) const
  {
    size_t Offset = At;
    while ((Offset + sizeof (AUTHENTICATED_VARIABLE_HEADER) <= End) && (ReadAt<UINT16> (Image, Offset) == VARIABLE_START_ID)) {
      auto Header = ReadAt<AUTHENTICATED_VARIABLE_HEADER> (Image, Offset);
      if (std::find (std::begin (KNOWN_STATES), std::end (KNOWN_STATES), Header.State) == std::end (KNOWN_STATES)) {
        return Refuse ("a record in state " + Hex (Header.State) + " at " + Hex (Offset) + ", a write that did not finish; start the firmware on it once");
      }
      size_t Body = Offset + sizeof (AUTHENTICATED_VARIABLE_HEADER);
      if ((Header.NameSize < 2) || (Header.NameSize % 2 != 0) || (Header.NameSize > End - Body) ||
          (Header.DataSize > End - Body - Header.NameSize) || (ReadAt<UINT16> (Image, Body + Header.NameSize - 2) != 0)) {
        return Refuse ("a record at " + Hex (Offset) + " whose name or data do not fit");
      }
      Offset = Align (Body + Header.NameSize + Header.DataSize);
    }
    Offset = (Offset < End) ? Offset : End;
    if (!Erased (Image, Offset, End)) {
      return Refuse ("bytes that are no record at " + Hex (Offset));
    }
    RecordsEnd = Offset;
    return Success ();
  }

  // Behind the store: erased, but for the fault-tolerant-write working block's header with an
  // empty write queue. A queue with a record in it could be replayed over the store at the next
  // start, so such a store is not changed here.
  TOOL_STATUS Rest (size_t From, size_t Block) const
  {
    size_t Offset = From;
    while ((Offset < Image.size ()) && (Image[Offset] == 0xFF)) {
      Offset++;
    }
    if (Offset == Image.size ()) {
      return Success ();
    }
    if ((Offset % Block != 0) || (Offset + sizeof (FTW_WORKING_BLOCK_HEADER) > Image.size ()) ||
        !SameGuid (FTW_WORKING_BLOCK_GUID, Image.data () + Offset)) {
      return Refuse ("unknown bytes at " + Hex (Offset) + " behind the store");
    }
    if (!Erased (Image, Offset + sizeof (FTW_WORKING_BLOCK_HEADER), Image.size ())) {
      return Refuse ("a fault-tolerant write is recorded at " + Hex (Offset) + "; start the firmware on it once");
    }
    return Success ();
  }
};

std::vector<uint8_t> NameBytes (const std::u16string &Name)
{
  std::vector<uint8_t> Bytes;
  for (char16_t Char : Name) {
    Bytes.push_back ((uint8_t)Char);
    Bytes.push_back ((uint8_t)(Char >> 8));
  }
  Bytes.push_back (0);
  Bytes.push_back (0);
  return Bytes;
}


// A running QEMU holds locks on its flash files: it may be writing the store, and what it writes
// back would undo a change.
TOOL_STATUS NotInUse (int Fd, const std::string &Path)
{
  struct flock Lock {};
  Lock.l_type   = F_WRLCK;
  Lock.l_whence = SEEK_SET;
  if ((fcntl (Fd, F_OFD_GETLK, &Lock) == 0) && (Lock.l_type != F_UNLCK)) {
    return Fail (Path + " is in use (QEMU has it open); left untouched");
  }
  return Success ();
}

}  // namespace

TOOL_STATUS VARIABLE_STORE::Read (const std::string &Path, VARIABLE_STORE &Store)
{
  int Fd = open (Path.c_str (), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    return Fail ("cannot read " + Path + ": " + std::strerror (errno));
  }
  if (TOOL_STATUS Status = NotInUse (Fd, Path); Status.Failed ()) {
    close (Fd);
    return Status;
  }
  VARIABLE_STORE Read;
  Read.Path = Path;
  uint8_t Buffer[65536];
  for (;;) {
    ssize_t Got = read (Fd, Buffer, sizeof (Buffer));
    if ((Got < 0) && (errno == EINTR)) {
      continue;
    }
    if (Got < 0) {
      int Error = errno;
      close (Fd);
      return Fail ("cannot read " + Path + ": " + std::strerror (Error));
    }
    if (Got == 0) {
      break;
    }
    Read.Image.insert (Read.Image.end (), Buffer, Buffer + Got);
  }
  close (Fd);

  CHECKER Check{ Path, Read.Image };
  size_t HeaderLength = 0, Block = 0;
  TOOL_STATUS Status = Check.Volume (HeaderLength, Block);
  if (!Status.Failed ()) {
    Status = Check.Store (HeaderLength, Read.StoreEnd);
  }
  if (!Status.Failed ()) {
    Read.FirstRecord = Align (HeaderLength + sizeof (VARIABLE_STORE_HEADER));
    Status = Check.Records (Read.FirstRecord, Read.StoreEnd, Read.RecordsEnd);
  }
  if (!Status.Failed ()) {
    Status = Check.Rest (Read.StoreEnd, Block);
  }
  if (!Status.Failed ()) {
    Store = std::move (Read);
  }
  return Status;
}

std::vector<size_t> VARIABLE_STORE::Live (const std::u16string &Name, const uint8_t (&Guid)[16]) const
{
  std::vector<uint8_t> Wanted = NameBytes (Name);
  std::vector<size_t>  Added, Leaving;
  for (size_t At = FirstRecord; At < RecordsEnd;) {
    auto   Header = ReadAt<AUTHENTICATED_VARIABLE_HEADER> (Image, At);
    size_t Body   = At + sizeof (AUTHENTICATED_VARIABLE_HEADER);
    if ((Header.NameSize == Wanted.size ()) && (std::memcmp (Image.data () + Body, Wanted.data (), Wanted.size ()) == 0) &&
        (std::memcmp (&Header.VendorGuid, Guid, sizeof (Guid)) == 0)) {
      if (Header.State == VAR_ADDED) {
        Added.push_back (At);
      } else if (Header.State == (VAR_ADDED & VAR_IN_DELETED_TRANSITION)) {
        Leaving.push_back (At);
      }
    }
    At = Align (Body + Header.NameSize + Header.DataSize);
  }
  // An added record is the variable; one in deleted transition is only while no added one exists.
  Added.insert (Added.end (), Leaving.begin (), Leaving.end ());
  return Added;
}

std::optional<STORE_VARIABLE> VARIABLE_STORE::Find (const std::u16string &Name, const uint8_t (&Guid)[16]) const
{
  std::vector<size_t> Records = Live (Name, Guid);
  if (Records.empty ()) {
    return std::nullopt;
  }
  auto   Header = ReadAt<AUTHENTICATED_VARIABLE_HEADER> (Image, Records[0]);
  size_t Data   = Records[0] + sizeof (AUTHENTICATED_VARIABLE_HEADER) + Header.NameSize;
  return STORE_VARIABLE{ Records[0], Header.Attributes,
                         std::vector<uint8_t> (Image.begin () + Data, Image.begin () + Data + Header.DataSize) };
}

void VARIABLE_STORE::MarkDeleted (const std::vector<size_t> &Records)
{
  for (size_t Record : Records) {
    Image[Record + offsetof (AUTHENTICATED_VARIABLE_HEADER, State)] &= VAR_IN_DELETED_TRANSITION & VAR_DELETED;
  }
}

TOOL_STATUS VARIABLE_STORE::Set (const std::u16string &Name, const uint8_t (&Guid)[16], uint32_t Attributes,
                                 const std::vector<uint8_t> &Data)
{
  // As the firmware does: the same attributes and data again change nothing.
  std::optional<STORE_VARIABLE> Current = Find (Name, Guid);
  if (Current && (Current->Attributes == Attributes) && (Current->Data == Data)) {
    return Success ();
  }
  std::vector<uint8_t> NameData = NameBytes (Name);
  size_t Size = sizeof (AUTHENTICATED_VARIABLE_HEADER) + NameData.size () + Data.size ();
  if (Size > StoreEnd - RecordsEnd) {
    return Fail (Path + " has no room for the record (" + std::to_string (StoreEnd - RecordsEnd) + " bytes free); left untouched");
  }
  std::vector<size_t> Old = Live (Name, Guid);

  AUTHENTICATED_VARIABLE_HEADER Header{};
  Header.StartId    = VARIABLE_START_ID;
  Header.State      = VAR_ADDED;
  Header.Attributes = Attributes;
  Header.NameSize   = (UINT32)NameData.size ();
  Header.DataSize   = (UINT32)Data.size ();
  std::memcpy (&Header.VendorGuid, Guid, sizeof (Guid));
  uint8_t *At = Image.data () + RecordsEnd;
  std::memcpy (At, &Header, sizeof (Header));
  std::memcpy (At + sizeof (Header), NameData.data (), NameData.size ());
  std::memcpy (At + sizeof (Header) + NameData.size (), Data.data (), Data.size ());
  RecordsEnd = std::min (Align (RecordsEnd + Size), StoreEnd);
  MarkDeleted (Old);
  return Success ();
}

TOOL_STATUS VARIABLE_STORE::Delete (const std::u16string &Name, const uint8_t (&Guid)[16])
{
  std::vector<size_t> Old = Live (Name, Guid);
  if (Old.empty ()) {
    return Fail ("no such variable in " + Path);
  }
  MarkDeleted (Old);
  return Success ();
}

TOOL_STATUS VARIABLE_STORE::Write () const
{
  int Fd = open (Path.c_str (), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    return Fail ("cannot open " + Path + ": " + std::strerror (errno));
  }
  struct stat Info {};
  bool        Stated = fstat (Fd, &Info) == 0;
  TOOL_STATUS Status = NotInUse (Fd, Path);
  close (Fd);
  if (Status.Failed ()) {
    return Status;
  }

  std::string New = Path + ".apeiconfig-new";
  int Out = open (New.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Stated ? (Info.st_mode & 07777) : 0644);
  if (Out < 0) {
    return Fail ("cannot write " + New + ": " + std::strerror (errno));
  }
  size_t Done = 0;
  while (Done < Image.size ()) {
    ssize_t Written = write (Out, Image.data () + Done, Image.size () - Done);
    if ((Written < 0) && (errno == EINTR)) {
      continue;
    }
    if (Written <= 0) {
      int Error = errno;
      close (Out);
      unlink (New.c_str ());
      return Fail ("cannot write " + New + ": " + std::strerror (Error));
    }
    Done += (size_t)Written;
  }
  bool Synced = fsync (Out) == 0;
  bool Closed = close (Out) == 0;
  if (!Synced || !Closed || (rename (New.c_str (), Path.c_str ()) != 0)) {
    int Error = errno;
    unlink (New.c_str ());
    return Fail ("cannot write " + Path + ": " + std::strerror (Error));
  }
  return Success ();
}

}  // namespace ApeiConfig
