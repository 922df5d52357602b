// libFuzzer target: the PDB path of an image in memory (PeCoffLoaderGetPdbPointer) and the module
// name made from it (GetModuleNameFromPdb), over fuzzed image headers. The path is held against a
// plain reading of the image's headers (DOS header, PE signature, optional header, the debug
// directory and its CodeView entries), where they are well-formed. The name is held against
// the one the naming rule gives for the path: the last component (behind the last '\\' or '/'
// among the first Size - 10 characters) up to its first '.', then ".efi"; a component that does
// not end below Size - 10 gives no name.
//
// Input: one byte, the size of the name buffer; then the image's first bytes. The image in memory
// is exactly SizeOfImage bytes (but never less than the headers the reader must look at before
// it knows the size), so that the sanitizers see any read beyond the image; a SizeOfImage above
// 1 MiB is cut to the bytes given.
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/PeCoffGetEntryPointLib.h>
#include <Pi/PeImage.h>

#include "Tests/Fuzz/ConfigReference.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace {

constexpr const char *TARGET = "PdbNameFuzz";

// The reader looks at most this far into an image before it knows the image's size: a DOS stub
// of up to 0x1000 bytes, the signature, the file header and the fixed part of the optional header.
constexpr size_t HEADER_WINDOW = 0x1000 + 4 + sizeof (EFI_IMAGE_FILE_HEADER) + offsetof (EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
constexpr size_t MAX_IMAGE     = 1 << 20;

// Where SizeOfImage is, found as the reader finds it (the DOS header's e_lfanew, when there is
// one). Image holds at least HEADER_WINDOW bytes.
std::optional<size_t> SizeOfImageField (const Fuzz::BYTES &Image)
{
  size_t PeOffset = 0;
  if ((Image[0] == 'M') && (Image[1] == 'Z')) {
    UINT32 Lfanew;
    std::memcpy (&Lfanew, &Image[offsetof (EFI_IMAGE_DOS_HEADER, e_lfanew)], sizeof (Lfanew));
    if (Lfanew > 0x1000) {
      return std::nullopt;
    }
    PeOffset = Lfanew;
  }
  static_assert (offsetof (EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == offsetof (EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage));
  return PeOffset + 4 + sizeof (EFI_IMAGE_FILE_HEADER) + offsetof (EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage);
}

using Ref::Read;

// Where the PDB path of the loaded image at Image lies, as the image's headers say: an offset,
// PLAIN_NONE when the image has none, nullopt where the headers are damaged in a way the reader
// may answer as it likes. Size is the image's declared size (SizeOfImage).
constexpr size_t PLAIN_NONE = ~(size_t)0;

std::optional<size_t> PlainPdbPath (const UINT8 *Image, size_t Size)
{
  size_t Pe = 0;
  if ((Image[0] == 'M') && (Image[1] == 'Z')) {
    Pe = Read<UINT32> (Image + 0x3C);
    if (Pe > 0x1000) {
      return std::nullopt;
    }
  }
  if (Read<UINT32> (Image + Pe) != 0x00004550) {
    return PLAIN_NONE;
  }
  const size_t Optional = Pe + 24;
  const UINT16 Magic    = Read<UINT16> (Image + Optional);
  if ((Magic != 0x10B) && (Magic != 0x20B)) {
    return PLAIN_NONE;
  }
  const bool   Plus        = (Magic == 0x20B);
  const size_t OptionalSize = Read<UINT16> (Image + Pe + 20);
  if (OptionalSize < (Plus ? 240u : 224u)) {
    return std::nullopt;
  }
  const size_t Headers = Read<UINT32> (Image + Optional + 60);
  if ((Size < Headers) || (Headers < Optional + OptionalSize)) {
    return std::nullopt;
  }
  if (Read<UINT32> (Image + Optional + (Plus ? 108 : 92)) <= 6) {
    return PLAIN_NONE;
  }
  const UINT8  *Debug    = Image + Optional + (Plus ? 112 : 96) + 6 * 8;
  const size_t Directory   = Read<UINT32> (Debug);
  const size_t Length    = Read<UINT32> (Debug + 4);
  if (Directory == 0) {
    return PLAIN_NONE;
  }
  if (Directory + Length > Size) {
    return std::nullopt;
  }
  for (size_t Entry = Directory; Entry + 28 <= Directory + Length; Entry += 28) {
    if (Read<UINT32> (Image + Entry + 12) != 2) {
      continue;   // not CodeView
    }
    const size_t Data = Read<UINT32> (Image + Entry + 20);
    const size_t Room = Read<UINT32> (Image + Entry + 16);
    if ((Data == 0) || (Room < 4) || (Data + Room > Size)) {
      return std::nullopt;
    }
    size_t Fixed;
    switch (Read<UINT32> (Image + Data)) {
      case 0x3031424E: Fixed = 16; break;   // "NB10"
      case 0x53445352: Fixed = 24; break;   // "RSDS"
      case 0x434F544D: Fixed = 20; break;   // "MTOC"
      default: return std::nullopt;
    }
    if ((Fixed >= Room) || (std::memchr (Image + Data + Fixed, 0, Room - Fixed) == nullptr)) {
      return std::nullopt;
    }
    return Data + Fixed;
  }
  return PLAIN_NONE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  Fuzz::INPUT In (Data, Size);
  size_t      NameSize = In.Byte ();
  Fuzz::BYTES Image    = In.Bytes (MAX_IMAGE);

  // Lay the image out as a loader would have: SizeOfImage bytes, zero beyond the file's data.
  if (Image.size () < HEADER_WINDOW) {
    Image.resize (HEADER_WINDOW, 0);
  }
  size_t ImageSize = Image.size ();
  size_t Bound     = ImageSize;   // the bytes the image declares as its own
  if (auto Field = SizeOfImageField (Image)) {
    UINT32 Declared;
    std::memcpy (&Declared, &Image[*Field], sizeof (Declared));
    if (Declared > MAX_IMAGE) {
      Declared = (UINT32)Image.size ();
      std::memcpy (&Image[*Field], &Declared, sizeof (Declared));
    }
    ImageSize = std::max<size_t> (Declared, HEADER_WINDOW);
    Bound     = Declared;
  }
  std::unique_ptr<UINT8[]> Memory (new UINT8[ImageSize]());
  std::memcpy (Memory.get (), Image.data (), std::min (Image.size (), ImageSize));
  UINT8 *Base = Memory.get ();

  auto *Path = static_cast<const CHAR8 *> (PeCoffLoaderGetPdbPointer (Base));
  if (auto Expected = PlainPdbPath (Base, Bound)) {
    Fuzz::Check (TARGET, reinterpret_cast<const UINT8 *> (Path) == ((*Expected == PLAIN_NONE) ? nullptr : Base + *Expected), [&] {
      return "PDB path at " + std::to_string (Path ? reinterpret_cast<const UINT8 *> (Path) - Base : -1) + ", the headers say " +
             ((*Expected == PLAIN_NONE) ? std::string ("none") : std::to_string (*Expected));
    });
  }
  if (Path != nullptr) {
    // The path and its NUL lie inside the image.
    const UINT8 *At = reinterpret_cast<const UINT8 *> (Path);
    Fuzz::Check (TARGET, (At >= Base) && (At < Base + Bound), "PDB path outside the image");
    Fuzz::Check (TARGET, std::memchr (At, 0, Base + Bound - At) != nullptr, "PDB path without its NUL inside the image");
  }

  // The name buffer is exactly NameSize bytes, so that a write past it is seen.
  std::unique_ptr<CHAR8[]> Name (new CHAR8[std::max<size_t> (NameSize, 1)]);
  EFI_STATUS Status = GetModuleNameFromPdb (Base, Name.get (), NameSize);
  if (NameSize < 10) {
    Fuzz::Check (TARGET, Status == EFI_INVALID_PARAMETER, "name buffer below 10 bytes not refused");
  } else if (Path == nullptr) {
    Fuzz::Check (TARGET, Status == EFI_NOT_FOUND, "module name without a PDB path");
  } else {
    // The expected name, from the path alone.
    std::string Full (Path);
    size_t      Limit = NameSize - 10;
    size_t      Start = 0;
    for (size_t Index = 0; (Index < Limit) && (Index < Full.size ()); Index++) {
      if ((Full[Index] == '\\') || (Full[Index] == '/')) {
        Start = Index + 1;
      }
    }
    size_t      Dot  = Full.find ('.', Start);
    std::string Stem = Full.substr (Start, (Dot == std::string::npos) ? std::string::npos : Dot - Start);
    if (Stem.size () >= Limit) {
      Fuzz::Check (TARGET, Status == EFI_NOT_FOUND, [&] { return "module name for a component of " + std::to_string (Stem.size ()) + " characters, limit " +
                                                                 std::to_string (Limit) + ": status " + Fuzz::StatusText (Status); });
    } else {
      Fuzz::Check (TARGET, Status == EFI_SUCCESS, [&] { return "no module name for " + Full + ": " + Fuzz::StatusText (Status); });
      Fuzz::Check (TARGET, std::memchr (Name.get (), 0, NameSize) != nullptr, "module name not terminated inside its buffer");
      Fuzz::Check (TARGET, std::string (Name.get ()) == Stem + ".efi", [&] { return "module name " + std::string (Name.get ()) + " for " + Full +
                                                                                     ", expected " + Stem + ".efi"; });
    }
  }
  return 0;
}
