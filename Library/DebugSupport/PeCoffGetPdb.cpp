// The PDB path of an image loaded in memory, from the CodeView entry of its debug directory. The
// loaded image is addressed by RVA; every read is checked against the image's declared size, so
// a damaged or foreign header yields NULL rather than a read outside the image.
#include <Library/PeCoffGetEntryPointLib.h>
#include <Library/BaseMemoryLib.h>
#include <Pi/PeImage.h>

namespace {

// Where the PE headers may start: a DOS stub longer than this is not one of ours to trust.
constexpr UINT32 PE_HEADER_OFFSET_MAX = 0x1000;

// Is [Offset, Offset + Length) inside an image of Size bytes?
bool InImage (UINT64 Offset, UINT64 Length, UINT64 Size)
{
  return (Offset <= Size) && (Length <= Size - Offset);
}

// What the two optional header forms (PE32, PE32+) tell alike, at their own offsets.
struct HEADER_FACTS {
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 NumberOfRvaAndSizes;
  UINT32 DirectoriesOffset;
};

template <typename OPTIONAL_HEADER>
bool ReadOptionalHeader (CONST UINT8 *Image, UINT32 OptionalOffset, UINT16 SizeOfOptionalHeader, HEADER_FACTS *Facts)
{
  if (SizeOfOptionalHeader < sizeof (OPTIONAL_HEADER)) {
    return false;
  }
  OPTIONAL_HEADER Optional;
  CopyMem (&Optional, Image + OptionalOffset, offsetof (OPTIONAL_HEADER, DataDirectory));
  Facts->SizeOfImage         = Optional.SizeOfImage;
  Facts->SizeOfHeaders       = Optional.SizeOfHeaders;
  Facts->NumberOfRvaAndSizes = Optional.NumberOfRvaAndSizes;
  Facts->DirectoriesOffset   = OptionalOffset + offsetof (OPTIONAL_HEADER, DataDirectory);
  return true;
}

// Where the optional header of the image at Image stands, with its file header and what it says.
// A DOS header is optional; without one the PE signature is at the start. FALSE for anything but a
// PE32 or PE32+ image.
bool ReadPeHeaders (CONST UINT8 *Image, UINT32 *OptionalOffset, EFI_IMAGE_FILE_HEADER *FileHeader, HEADER_FACTS *Facts)
{
  UINT32               PeOffset = 0;
  EFI_IMAGE_DOS_HEADER Dos;
  CopyMem (&Dos, Image, sizeof (Dos.e_magic));
  if (Dos.e_magic == EFI_IMAGE_DOS_SIGNATURE) {
    CopyMem (&Dos, Image, sizeof (Dos));
    PeOffset = Dos.e_lfanew;
    if (PeOffset > PE_HEADER_OFFSET_MAX) {
      return false;
    }
  }

  UINT32 Signature;
  UINT16 Magic;
  CopyMem (&Signature, Image + PeOffset, sizeof (Signature));
  if (Signature != EFI_IMAGE_NT_SIGNATURE) {
    return false;
  }
  CopyMem (FileHeader, Image + PeOffset + sizeof (Signature), sizeof (*FileHeader));
  *OptionalOffset = PeOffset + sizeof (Signature) + sizeof (*FileHeader);
  CopyMem (&Magic, Image + *OptionalOffset, sizeof (Magic));
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return ReadOptionalHeader<EFI_IMAGE_OPTIONAL_HEADER64> (Image, *OptionalOffset, FileHeader->SizeOfOptionalHeader, Facts);
  }
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return ReadOptionalHeader<EFI_IMAGE_OPTIONAL_HEADER32> (Image, *OptionalOffset, FileHeader->SizeOfOptionalHeader, Facts);
  }
  return false;
}

// The debug directory of the image at Image and the image's size, when the headers lie where they
// say and the directory lies in the image.
bool FindDebugDirectory (CONST UINT8 *Image, EFI_IMAGE_DATA_DIRECTORY *DebugDirectory, UINT32 *SizeOfImage)
{
  UINT32                OptionalOffset;
  EFI_IMAGE_FILE_HEADER FileHeader;
  HEADER_FACTS          Facts;
  if (!ReadPeHeaders (Image, &OptionalOffset, &FileHeader, &Facts)) {
    return false;
  }
  // The whole header block, as the file header declares it, must lie in the headers of the image.
  if ((Facts.SizeOfHeaders > Facts.SizeOfImage) ||
      !InImage (OptionalOffset, FileHeader.SizeOfOptionalHeader, Facts.SizeOfHeaders) ||
      (Facts.NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_DEBUG))
  {
    return false;
  }
  UINT32 DebugDirectoryOffset = Facts.DirectoriesOffset + EFI_IMAGE_DIRECTORY_ENTRY_DEBUG * sizeof (EFI_IMAGE_DATA_DIRECTORY);
  if (!InImage (DebugDirectoryOffset, sizeof (*DebugDirectory), OptionalOffset + FileHeader.SizeOfOptionalHeader)) {
    return false;
  }
  CopyMem (DebugDirectory, Image + DebugDirectoryOffset, sizeof (*DebugDirectory));
  if ((DebugDirectory->VirtualAddress == 0) || !InImage (DebugDirectory->VirtualAddress, DebugDirectory->Size, Facts.SizeOfImage)) {
    return false;
  }
  *SizeOfImage = Facts.SizeOfImage;
  return true;
}

// The path of the first CodeView entry of the debug directory whose path ends inside the entry,
// or null.
VOID *FindCodeViewPath (CONST UINT8 *Image, CONST EFI_IMAGE_DATA_DIRECTORY &DebugDirectory, UINT32 SizeOfImage)
{
  UINTN Entries = DebugDirectory.Size / sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
  for (UINTN Index = 0; Index < Entries; Index++) {
    EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Entry;
    CopyMem (&Entry, Image + DebugDirectory.VirtualAddress + Index * sizeof (Entry), sizeof (Entry));
    if ((Entry.Type != EFI_IMAGE_DEBUG_TYPE_CODEVIEW) || (Entry.RVA == 0) ||
        (Entry.SizeOfData < sizeof (UINT32)) || !InImage (Entry.RVA, Entry.SizeOfData, SizeOfImage))
    {
      continue;
    }
    UINT32 CodeViewSignature;
    CopyMem (&CodeViewSignature, Image + Entry.RVA, sizeof (CodeViewSignature));
    UINT32 PathOffset;
    switch (CodeViewSignature) {
      case CODEVIEW_SIGNATURE_NB10:
        PathOffset = sizeof (EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY);
        break;
      case CODEVIEW_SIGNATURE_RSDS:
        PathOffset = sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
        break;
      case CODEVIEW_SIGNATURE_MTOC:
        PathOffset = sizeof (EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY);
        break;
      default:
        continue;
    }
    // The path must end with its NUL inside the entry.
    auto *Path = (CONST CHAR8 *)(Image + Entry.RVA + PathOffset);
    for (UINT32 Index2 = 0; PathOffset + Index2 < Entry.SizeOfData; Index2++) {
      if (Path[Index2] == '\0') {
        return (VOID *)Path;
      }
    }
  }
  return NULL;
}

} // namespace

VOID *EFIAPI PeCoffLoaderGetPdbPointer (IN VOID *Pe32Data)
{
  if (Pe32Data == NULL) {
    return NULL;
  }
  auto                    *Image = (CONST UINT8 *)Pe32Data;
  EFI_IMAGE_DATA_DIRECTORY DebugDirectory;
  UINT32                   SizeOfImage;
  if (!FindDebugDirectory (Image, &DebugDirectory, &SizeOfImage)) {
    return NULL;
  }
  return FindCodeViewPath (Image, DebugDirectory, SizeOfImage);
}
