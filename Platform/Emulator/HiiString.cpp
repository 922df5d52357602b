// The emulated HII string protocol (UEFI 2.3.1, 29.3): GetString and GetLanguages with their size
// probes, GetSecondaryLanguages, all read from the string packages that the HII database protocol
// exports. NewString and SetString, which would change registered packages, answer
// EFI_UNSUPPORTED: nothing on this platform adds strings at run time.
#include "Platform/Emulator/HiiString.h"
#include "Platform/Emulator/Emulator.h"

#include <Protocol/HiiDatabase.h>

#include <cstring>

namespace Emu {
namespace Hii {

namespace {

// Found with the platform's own look-up, so that faults injected into the module's service calls
// do not land here.
EFI_HII_DATABASE_PROTOCOL *Database ()
{
  // Looked up anew on each call and not cached, so a reinstalled database is picked up at once.
  // The first handle that carries the protocol wins.
  for (EFI_HANDLE Handle : Handles (&gEfiHiiDatabaseProtocolGuid)) {
    std::optional<VOID *>  Interface = InterfaceOn (Handle, gEfiHiiDatabaseProtocolGuid);
    if (Interface) {
      return static_cast<EFI_HII_DATABASE_PROTOCOL *> (*Interface);
    }
  }
  return nullptr;
}

UINT16 Read16 (const UINT8 *Bytes)
{
  // Little-endian and byte by byte, so the address may be odd: 0x34 0x12 gives 0x1234.
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

UINT32 Read32 (const UINT8 *Bytes)
{
  // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

// Reads a NUL-terminated UCS-2 string at Position (unaligned); nullopt when it runs past End.
std::optional<std::u16string> ReadUcs2 (const UINT8 *Data, UINTN &Position, UINTN End)
{
  std::u16string  Text;
  // A single byte left before End is not read. On success Position stands just after the
  // terminator, where the next string or block begins.
  while (Position + 2 <= End) {
    CHAR16  Char = Read16 (Data + Position);
    Position += 2;
    if (Char == 0) {
      return Text;
    }
    Text.push_back (Char);
  }
  return std::nullopt;
}

// Reads a NUL-terminated SCSU string in its initial state: ASCII and the Latin-1 window at 0x80.
// Strings that use SCSU's window and mode tags are beyond this platform and give nullopt, with
// Terminated still telling whether the block ended inside the package.
std::optional<std::u16string> ReadScsu (const UINT8 *Data, UINTN &Position, UINTN End, bool &Terminated)
{
  std::u16string  Text;
  bool            Readable = true;
  Terminated = false;
  while (Position < End) {
    UINT8  Byte = Data[Position++];
    if (Byte == 0) {
      Terminated = true;
      break;
    }
    if ((Byte >= 0x20) || (Byte == 0x09) || (Byte == 0x0A) || (Byte == 0x0D)) {
      Text.push_back (Byte);
    } else {
      // Reading goes on to the terminator even so: the caller needs Position behind this string to
      // find the next one, and the string still uses up an id.
      Readable = false;
    }
  }
  if (!Terminated || !Readable) {
    return std::nullopt;
  }
  return Text;
}

}  // namespace

std::vector<EFI_HII_HANDLE> PackageLists ()
{
  PLATFORM_OWN_CALLS         Own;
  EFI_HII_DATABASE_PROTOCOL  *Db = Database ();
  if (Db == nullptr) {
    return {};
  }
  UINTN           Size = 0;
  EFI_HII_HANDLE  Scratch;
  // The probe with size 0 writes no handle; Scratch only provides a non-null pointer. An empty
  // database answers EFI_NOT_FOUND instead, which ends here as an empty result.
  if (Db->ListPackageLists (Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, &Scratch) != EFI_BUFFER_TOO_SMALL) {
    return {};
  }
  // Size counts bytes: with 8-byte handles, 24 means three lists.
  std::vector<EFI_HII_HANDLE>  Handles (Size / sizeof (EFI_HII_HANDLE));
  if (EFI_ERROR (Db->ListPackageLists (Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles.data ()))) {
    return {};
  }
  Handles.resize (Size / sizeof (EFI_HII_HANDLE));
  return Handles;
}

EFI_HANDLE DriverOf (EFI_HII_HANDLE PackageList)
{
  PLATFORM_OWN_CALLS         Own;
  EFI_HII_DATABASE_PROTOCOL  *Db     = Database ();
  EFI_HANDLE                 Driver  = nullptr;
  // Null stands both for an unknown list and for a list registered without a driver handle; the
  // caller cannot tell the two apart.
  if ((Db == nullptr) || EFI_ERROR (Db->GetPackageListHandle (Db, PackageList, &Driver))) {
    return nullptr;
  }
  return Driver;
}

std::vector<UINT8> Export (EFI_HII_HANDLE PackageList)
{
  PLATFORM_OWN_CALLS         Own;
  EFI_HII_DATABASE_PROTOCOL  *Db = Database ();
  // The database takes a null handle as a request for all lists in one buffer, so null is turned
  // away here to keep the result to a single list.
  if ((Db == nullptr) || (PackageList == nullptr)) {
    return {};
  }
  UINTN  Size = 0;
  // A registered list holds at least its header and end package, so a probe with size 0 must come
  // back as too small. Another answer, such as EFI_NOT_FOUND for a stale handle, gives an empty
  // vector.
  if (Db->ExportPackageLists (Db, PackageList, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return {};
  }
  std::vector<UINT8>  Buffer (Size);
  if (EFI_ERROR (Db->ExportPackageLists (Db, PackageList, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (Buffer.data ())))) {
    return {};
  }
  // The database leaves Size alone when an export succeeds, so this normally keeps the whole
  // buffer.
  Buffer.resize (Size);
  return Buffer;
}

// The entries point into PackageList and copy nothing, so the caller has to keep that vector alive
// and unchanged while it uses them.
std::vector<PACKAGE> Packages (const std::vector<UINT8> &PackageList)
{
  std::vector<PACKAGE>  Result;
  UINTN                 End = PackageList.size ();
  if (End >= sizeof (EFI_HII_PACKAGE_LIST_HEADER)) {
    // The walk ends at the shorter of the buffer and the length the header states, so neither can
    // lead it past the other. A buffer shorter than the header leaves End too small for the loop
    // to start.
    End = std::min<UINTN> (End, Read32 (PackageList.data () + offsetof (EFI_HII_PACKAGE_LIST_HEADER, PackageLength)));
  }
  for (UINTN Position = sizeof (EFI_HII_PACKAGE_LIST_HEADER); Position + sizeof (EFI_HII_PACKAGE_HEADER) <= End;) {
    UINT32  Header = Read32 (PackageList.data () + Position);
    // The low 24 bits are the length and the top 8 the type: 0x04000010 is a package of type 0x04
    // and 16 bytes.
    UINTN   Length = Header & EFI_HII_PACKAGE_MAX_LENGTH;
    UINT8   Type   = (UINT8)(Header >> 24);
    // A length below the header size could leave Position standing still, and one above the rest
    // would reach past End. Either stops the walk, and the packages found so far are still
    // returned. The end package is not listed.
    if ((Length < sizeof (EFI_HII_PACKAGE_HEADER)) || (Length > End - Position) || (Type == EFI_HII_PACKAGE_END)) {
      break;
    }
    Result.push_back ({ Type, PackageList.data () + Position, Length });
    Position += Length;
  }
  return Result;
}

// Walks the string blocks in order and counts ids as it goes, since a block does not state its own
// id. A bad header gives nullopt; a bad block gives what was read before it, with EndAt unset. The
// database relies on NextId and EndAt to complete shorter packages, and leaves a package without
// EndAt as it is.
std::optional<STRING_PACKAGE> ParseStringPackage (const PACKAGE &Package)
{
  const UINT8  *Data   = Package.Data;
  UINTN        Length  = Package.Length;
  if ((Package.Type != EFI_HII_PACKAGE_STRINGS) || (Length < sizeof (EFI_HII_STRING_PACKAGE_HDR))) {
    return std::nullopt;
  }
  UINTN  HdrSize          = Read32 (Data + offsetof (EFI_HII_STRING_PACKAGE_HDR, HdrSize));
  UINTN  StringInfoOffset = Read32 (Data + offsetof (EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset));
  // Both offsets count from the start of the package. The lower bound on HdrSize also keeps the
  // TagRoom subtraction below from wrapping.
  if ((HdrSize > Length) || (HdrSize < sizeof (EFI_HII_STRING_PACKAGE_HDR)) || (StringInfoOffset > Length)) {
    return std::nullopt;
  }

  // The language field: "primary;secondary;..." ending inside the header.
  STRING_PACKAGE  Result;
  const char      *Tags    = reinterpret_cast<const char *> (Data + offsetof (EFI_HII_STRING_PACKAGE_HDR, Language));
  UINTN           TagRoom  = HdrSize - offsetof (EFI_HII_STRING_PACKAGE_HDR, Language);
  const void      *TagEnd  = std::memchr (Tags, 0, TagRoom);
  if (TagEnd == nullptr) {
    return std::nullopt;
  }
  std::string  AllTags (Tags, static_cast<const char *> (TagEnd));
  // "en-US;fr" gives "en-US" (Start 0, Stop 5), then "fr" (Start 6, Stop 8), and Start 9 ends the
  // loop. Empty entries between separators are dropped.
  for (UINTN Start = 0; Start <= AllTags.size ();) {
    UINTN  Stop = AllTags.find (';', Start);
    if (Stop == std::string::npos) {
      Stop = AllTags.size ();
    }
    if (Stop > Start) {
      Result.Languages.push_back (AllTags.substr (Start, Stop - Start));
    }
    Start = Stop + 1;
  }
  // Callers take Languages.front () unchecked as the primary language, so a package without a tag
  // must not get through.
  if (Result.Languages.empty ()) {
    return std::nullopt;
  }

  // Ids start at 1; callers treat 0 as no string.
  EFI_STRING_ID  Id       = 1;
  UINTN          Position = StringInfoOffset;
  // The id advances even without a text, because a string that cannot be read must not shift the
  // ids of those after it.
  auto           Store    = [&Result, &Id](std::optional<std::u16string> Text) {
    if (Text) {
      Result.Strings[Id] = *Text;
    }
    Id++;
  };
  while (Position < Length) {
    UINT8  BlockType = Data[Position];
    UINTN  Rest      = Length - Position;
    // Set once per block, before its strings are read. If a block of three breaks off at the
    // third, the first two are stored but NextId still names the first of them.
    Result.NextId    = Id;
    switch (BlockType) {
      case EFI_HII_SIBT_END:
        // The offset of the end block within the package, which is where the database inserts its
        // skip block. No other path sets it.
        Result.EndAt = Position;
        return Result;

      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_UCS2_FONT: {
        // Steps over the block type and, in the font variant, the font byte. Should that pass the
        // end of the package, ReadUcs2 reads nothing and returns nullopt.
        Position += (BlockType == EFI_HII_SIBT_STRING_UCS2) ? 1 : 2;
        auto  Text = ReadUcs2 (Data, Position, Length);
        if (!Text) {
          return Result;
        }
        Store (Text);
        break;
      }

      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT: {
        UINTN  CountAt = (BlockType == EFI_HII_SIBT_STRINGS_UCS2) ? 1 : 2;
        // The count must lie inside the package before it is read.
        if (Rest < CountAt + 2) {
          return Result;
        }
        UINT16  Count = Read16 (Data + Position + CountAt);
        Position += CountAt + 2;
        for (UINT16 Index = 0; Index < Count; Index++) {
          auto  Text = ReadUcs2 (Data, Position, Length);
          if (!Text) {
            return Result;
          }
          Store (Text);
        }
        break;
      }

      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT: {
        bool    Several = (BlockType == EFI_HII_SIBT_STRINGS_SCSU) || (BlockType == EFI_HII_SIBT_STRINGS_SCSU_FONT);
        bool    Font    = (BlockType == EFI_HII_SIBT_STRING_SCSU_FONT) || (BlockType == EFI_HII_SIBT_STRINGS_SCSU_FONT);
        // Bytes before the first text: 1 for a single string, 2 with a font, 3 for several
        // strings, and 4 for several with a font.
        UINTN   Skip    = 1 + (Font ? 1 : 0);
        UINT16  Count   = 1;
        if (Several) {
          if (Rest < Skip + 2) {
            return Result;
          }
          Count = Read16 (Data + Position + Skip);
          Skip += 2;
        }
        Position += Skip;
        for (UINT16 Index = 0; Index < Count; Index++) {
          bool  Terminated;
          auto  Text = ReadScsu (Data, Position, Length, Terminated);
          // Only a missing terminator ends the parse. A terminated string that could not be
          // decoded goes on to Store as nullopt and takes its id without an entry.
          if (!Terminated) {
            return Result;
          }
          Store (Text);
        }
        break;
      }

      case EFI_HII_SIBT_DUPLICATE: {
        if (Rest < sizeof (EFI_HII_SIBT_DUPLICATE_BLOCK)) {
          return Result;
        }
        // Only strings already parsed can be found, so a reference to a later, skipped or
        // unreadable id takes up an id but stores no text.
        auto  Original = Result.Strings.find (Read16 (Data + Position + 1));
        Store ((Original != Result.Strings.end ()) ? std::optional<std::u16string> (Original->second) : std::nullopt);
        Position += sizeof (EFI_HII_SIBT_DUPLICATE_BLOCK);
        break;
      }

      case EFI_HII_SIBT_SKIP1:
      case EFI_HII_SIBT_SKIP2: {
        UINTN  Size = (BlockType == EFI_HII_SIBT_SKIP1) ? sizeof (EFI_HII_SIBT_SKIP1_BLOCK) : sizeof (EFI_HII_SIBT_SKIP2_BLOCK);
        if (Rest < Size) {
          return Result;
        }
        // Skipped ids get no entry. This is the counterpart of the database's completion: with
        // NextId 5 and last id 9 it writes a skip of 5, and the count here moves from 5 to 10, one
        // past the last id.
        Id        = (EFI_STRING_ID)(Id + ((BlockType == EFI_HII_SIBT_SKIP1) ? Data[Position + 1] : Read16 (Data + Position + 1)));
        Position += Size;
        break;
      }

      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Extended blocks (fonts among them) carry their own length and define no string.
        UINTN  HeaderSize = (BlockType == EFI_HII_SIBT_EXT1) ? sizeof (EFI_HII_SIBT_EXT1_BLOCK)
                          : (BlockType == EFI_HII_SIBT_EXT2) ? sizeof (EFI_HII_SIBT_EXT2_BLOCK)
                                                             : sizeof (EFI_HII_SIBT_EXT4_BLOCK);
        if (Rest < HeaderSize) {
          return Result;
        }
        UINTN  BlockLength = (BlockType == EFI_HII_SIBT_EXT1) ? Data[Position + 2]
                           : (BlockType == EFI_HII_SIBT_EXT2) ? Read16 (Data + Position + 2)
                                                              : Read32 (Data + Position + 2);
        // The length covers the whole block, header included. The lower bound guarantees that
        // Position moves forward, the upper one that it stays inside the package.
        if ((BlockLength < HeaderSize) || (BlockLength > Rest)) {
          return Result;
        }
        Position += BlockLength;
        break;
      }

      default:
        // The size of an unknown block is not known, so nothing behind it can be located; the
        // strings before it are kept.
        return Result;
    }
  }
  // Reached when the blocks run out exactly at the end of the package without an end block. NextId
  // then counts the last block too, while EndAt stays unset.
  Result.NextId = Id;
  return Result;
}

// Compares whole tags without regard to case: "en-us" matches "en-US", but "en" does not.
bool SameLanguage (const std::string &First, const std::string &Second)
{
  if (First.size () != Second.size ()) {
    return false;
  }
  for (UINTN Index = 0; Index < First.size (); Index++) {
    // The casts matter because tolower is undefined for negative values other than EOF, which a
    // plain char may hold.
    if (std::tolower ((unsigned char)First[Index]) != std::tolower ((unsigned char)Second[Index])) {
      return false;
    }
  }
  return true;
}

// Exports and parses the list afresh on each call, so no cache can go stale. A null Language means
// the first readable string package; otherwise only a package's primary language is compared, not
// its secondary ones. Status may be null.
std::optional<std::u16string> FindString (EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, const char *Language, EFI_STATUS *Status)
{
  EFI_STATUS  Dummy;
  EFI_STATUS  &Answer = (Status != nullptr) ? *Status : Dummy;
  Answer = EFI_NOT_FOUND;
  std::vector<UINT8>  List = Export (PackageList);
  if (List.empty () || (StringId == 0)) {
    return std::nullopt;
  }
  bool  InOtherLanguage = false;
  for (const PACKAGE &Package : Packages (List)) {
    auto  Strings = ParseStringPackage (Package);
    if (!Strings) {
      continue;
    }
    bool  Wanted = (Language == nullptr) || SameLanguage (Strings->Languages.front (), Language);
    auto  Found  = Strings->Strings.find (StringId);
    if (Wanted && (Found != Strings->Strings.end ())) {
      Answer = EFI_SUCCESS;
      return Found->second;
    }
    // With a Language given, the search goes on instead, as a later package may have the same
    // primary language and hold the id.
    if (Wanted && (Language == nullptr)) {
      // The first language's package lacks the string.
      return std::nullopt;
    }
    InOtherLanguage = InOtherLanguage || (Found != Strings->Strings.end ());
  }
  // If id 7 exists only in the French package and English is asked for, the answer is
  // EFI_INVALID_LANGUAGE; if no package has it, EFI_NOT_FOUND.
  Answer = InOtherLanguage ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
  return std::nullopt;
}

}  // namespace Hii

namespace {

// The package list's string packages, or nullopt when the database does not know the list.
std::optional<std::vector<Hii::STRING_PACKAGE>> StringPackagesOf (EFI_HII_HANDLE PackageList)
{
  // A known list is never empty, since its header is exported too. One without string packages
  // therefore gives an empty vector, not nullopt.
  std::vector<UINT8>  List = Hii::Export (PackageList);
  if (List.empty ()) {
    return std::nullopt;
  }
  std::vector<Hii::STRING_PACKAGE>  Result;
  for (const Hii::PACKAGE &Package : Hii::Packages (List)) {
    if (auto Strings = Hii::ParseStringPackage (Package)) {
      Result.push_back (std::move (*Strings));
    }
  }
  return Result;
}

// Copies Text and its terminator out under the size-probe rules.
EFI_STATUS CopyOut (const std::string &Text, CHAR8 *Buffer, UINTN *BufferSize)
{
  UINTN  Needed = Text.size () + 1;
  // Needed is at least 1, so a null Buffer with size 0, which the callers let through, always
  // returns here before the copy.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (Buffer, Text.c_str (), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NewString (
  IN CONST EFI_HII_STRING_PROTOCOL *, IN EFI_HII_HANDLE, OUT EFI_STRING_ID *, IN CONST CHAR8 *,
  IN CONST CHAR16 *, IN CONST EFI_STRING, IN CONST EFI_FONT_INFO *)
{
  EFI_STATUS  Refusal;
  // Asked before anything else, so a refusal takes precedence over the function's own answer.
  if (ServiceRefused ("NewString", &Refusal)) {
    return Refusal;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetString (
  IN CONST EFI_HII_STRING_PROTOCOL *, IN EFI_HII_HANDLE, IN EFI_STRING_ID, IN CONST CHAR8 *,
  IN CONST EFI_STRING, IN CONST EFI_FONT_INFO *)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("SetString", &Refusal)) {
    return Refusal;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetString (
  IN CONST EFI_HII_STRING_PROTOCOL  *This,
  IN CONST CHAR8                    *Language,
  IN EFI_HII_HANDLE                 PackageList,
  IN EFI_STRING_ID                  StringId,
  OUT EFI_STRING                    String,
  IN OUT UINTN                      *StringSize,
  OUT EFI_FONT_INFO                 **StringFontInfo OPTIONAL)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("GetString", &Refusal)) {
    return Refusal;
  }
  // A null list and the string id 0 are no list's and no string's: refused, as in OVMF.
  if ((This == nullptr) || (Language == nullptr) || (StringSize == nullptr) || ((String == nullptr) && (*StringSize != 0)) ||
      (PackageList == nullptr) || (StringId == 0))
  {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS  Status;
  auto        Text = Hii::FindString (PackageList, StringId, Language, &Status);
  // Passes on FindString's distinction between a missing string and one that exists only in
  // another language.
  if (!Text) {
    return Status;
  }
  // Sizes are in bytes, terminator included: a text of two characters needs 6.
  UINTN  Needed = (Text->size () + 1) * sizeof (CHAR16);
  if (*StringSize < Needed) {
    *StringSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (String, Text->c_str (), Needed);
  *StringSize = Needed;
  if (StringFontInfo != nullptr) {
    // The packages here carry no font information.
    *StringFontInfo = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanguages (
  IN CONST EFI_HII_STRING_PROTOCOL  *This,
  IN EFI_HII_HANDLE                 PackageList,
  IN OUT CHAR8                      *Languages,
  IN OUT UINTN                      *LanguagesSize)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("GetLanguages", &Refusal)) {
    return Refusal;
  }
  if ((This == nullptr) || (LanguagesSize == nullptr) || ((Languages == nullptr) && (*LanguagesSize != 0)) || (PackageList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  auto  Packages = StringPackagesOf (PackageList);
  if (!Packages) {
    // Only an unknown list ends here. A known one without string packages succeeds with an empty
    // string.
    return EFI_NOT_FOUND;
  }
  std::string  List;
  for (const Hii::STRING_PACKAGE &Package : *Packages) {
    if (!List.empty ()) {
      List += ';';
    }
    // One primary tag per package, in list order, as in "en-US;fr-FR". Two packages of the same
    // language would name it twice.
    List += Package.Languages.front ();
  }
  // OVMF tells the size only when the buffer is too small; a read leaves the caller's.
  UINTN       Given  = *LanguagesSize;
  EFI_STATUS  Status = CopyOut (List, Languages, LanguagesSize);
  if (!EFI_ERROR (Status)) {
    *LanguagesSize = Given;
  }
  return Status;
}

EFI_STATUS EFIAPI GetSecondaryLanguages (
  IN CONST EFI_HII_STRING_PROTOCOL  *This,
  IN EFI_HII_HANDLE                 PackageList,
  IN CONST CHAR8                    *PrimaryLanguage,
  IN OUT CHAR8                      *SecondaryLanguages,
  IN OUT UINTN                      *SecondaryLanguagesSize)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("GetSecondaryLanguages", &Refusal)) {
    return Refusal;
  }
  // A null PackageList is not refused here; Export yields nothing for it, so the answer becomes
  // EFI_NOT_FOUND.
  if ((This == nullptr) || (PrimaryLanguage == nullptr) || (SecondaryLanguagesSize == nullptr) ||
      ((SecondaryLanguages == nullptr) && (*SecondaryLanguagesSize != 0)))
  {
    return EFI_INVALID_PARAMETER;
  }
  auto  Packages = StringPackagesOf (PackageList);
  if (!Packages) {
    return EFI_NOT_FOUND;
  }
  for (const Hii::STRING_PACKAGE &Package : *Packages) {
    if (Hii::SameLanguage (Package.Languages.front (), PrimaryLanguage)) {
      std::string  List;
      // Index 0 is the primary language and is left out. A package with no other tag gives an
      // empty string, which still needs one byte for its terminator.
      for (UINTN Index = 1; Index < Package.Languages.size (); Index++) {
        List += (Index > 1) ? ";" : "";
        List += Package.Languages[Index];
      }
      return CopyOut (List, SecondaryLanguages, SecondaryLanguagesSize);
    }
  }
  // The list is known, but none of its string packages has PrimaryLanguage as its first tag.
  return EFI_INVALID_LANGUAGE;
}

// Positional, so the order must follow the members of EFI_HII_STRING_PROTOCOL.
EFI_HII_STRING_PROTOCOL  mHiiString = { NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages };

}  // namespace

// The database need not be running yet, since it is looked up only when a string or language is
// asked for.
void StartHiiString ()
{
  // These names have to match the ones the functions pass to ServiceRefused.
  for (const char *Name : { "NewString", "GetString", "SetString", "GetLanguages", "GetSecondaryLanguages" }) {
    DeclareService (Name);
  }
  InstallProtocol (gEfiHiiStringProtocolGuid, &mHiiString);
}

EFI_HII_STRING_PROTOCOL *HiiStringProtocol ()
{
  return &mHiiString;
}

}  // namespace Emu
