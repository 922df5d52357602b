// PE/COFF image headers, as far as the module and its image checks read them (PE32 and PE32+).
#pragma once

#include <Uefi/UefiBaseType.h>

#define EFI_IMAGE_DOS_SIGNATURE SIGNATURE_16 ('M', 'Z')
#define EFI_IMAGE_NT_SIGNATURE  SIGNATURE_32 ('P', 'E', 0, 0)

#define IMAGE_FILE_MACHINE_I386 0x014C
#define IMAGE_FILE_MACHINE_X64  0x8664

#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC 0x010B
#define EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x020B

#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION         10
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER      12

#define EFI_IMAGE_FILE_RELOCS_STRIPPED            0x0001
#define EFI_IMAGE_FILE_EXECUTABLE_IMAGE           0x0002
#define EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE 0x0040

#define EFI_IMAGE_DIRECTORY_ENTRY_EXPORT      0
#define EFI_IMAGE_DIRECTORY_ENTRY_IMPORT      1
#define EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE    2
#define EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION   3
#define EFI_IMAGE_DIRECTORY_ENTRY_SECURITY    4
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC   5
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG       6
#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES 16

#define EFI_IMAGE_DEBUG_TYPE_CODEVIEW 2

#define CODEVIEW_SIGNATURE_NB10 SIGNATURE_32 ('N', 'B', '1', '0')
#define CODEVIEW_SIGNATURE_RSDS SIGNATURE_32 ('R', 'S', 'D', 'S')
#define CODEVIEW_SIGNATURE_MTOC SIGNATURE_32 ('M', 'T', 'O', 'C')

#define EFI_IMAGE_SIZEOF_SHORT_NAME 8

#pragma pack(1)

typedef struct {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  UINT32 e_lfanew; // file offset of the PE signature
} EFI_IMAGE_DOS_HEADER;

typedef struct {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
} EFI_IMAGE_FILE_HEADER;

typedef struct {
  UINT32 VirtualAddress;
  UINT32 Size;
} EFI_IMAGE_DATA_DIRECTORY;

typedef struct {
  UINT16                   Magic;
  UINT8                    MajorLinkerVersion;
  UINT8                    MinorLinkerVersion;
  UINT32                   SizeOfCode;
  UINT32                   SizeOfInitializedData;
  UINT32                   SizeOfUninitializedData;
  UINT32                   AddressOfEntryPoint;
  UINT32                   BaseOfCode;
  UINT32                   BaseOfData;
  UINT32                   ImageBase;
  UINT32                   SectionAlignment;
  UINT32                   FileAlignment;
  UINT16                   MajorOperatingSystemVersion;
  UINT16                   MinorOperatingSystemVersion;
  UINT16                   MajorImageVersion;
  UINT16                   MinorImageVersion;
  UINT16                   MajorSubsystemVersion;
  UINT16                   MinorSubsystemVersion;
  UINT32                   Win32VersionValue;
  UINT32                   SizeOfImage;
  UINT32                   SizeOfHeaders;
  UINT32                   CheckSum;
  UINT16                   Subsystem;
  UINT16                   DllCharacteristics;
  UINT32                   SizeOfStackReserve;
  UINT32                   SizeOfStackCommit;
  UINT32                   SizeOfHeapReserve;
  UINT32                   SizeOfHeapCommit;
  UINT32                   LoaderFlags;
  UINT32                   NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER32;

typedef struct {
  UINT16                   Magic;
  UINT8                    MajorLinkerVersion;
  UINT8                    MinorLinkerVersion;
  UINT32                   SizeOfCode;
  UINT32                   SizeOfInitializedData;
  UINT32                   SizeOfUninitializedData;
  UINT32                   AddressOfEntryPoint;
  UINT32                   BaseOfCode;
  UINT64                   ImageBase;
  UINT32                   SectionAlignment;
  UINT32                   FileAlignment;
  UINT16                   MajorOperatingSystemVersion;
  UINT16                   MinorOperatingSystemVersion;
  UINT16                   MajorImageVersion;
  UINT16                   MinorImageVersion;
  UINT16                   MajorSubsystemVersion;
  UINT16                   MinorSubsystemVersion;
  UINT32                   Win32VersionValue;
  UINT32                   SizeOfImage;
  UINT32                   SizeOfHeaders;
  UINT32                   CheckSum;
  UINT16                   Subsystem;
  UINT16                   DllCharacteristics;
  UINT64                   SizeOfStackReserve;
  UINT64                   SizeOfStackCommit;
  UINT64                   SizeOfHeapReserve;
  UINT64                   SizeOfHeapCommit;
  UINT32                   LoaderFlags;
  UINT32                   NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER64;

typedef struct {
  UINT32                      Signature;
  EFI_IMAGE_FILE_HEADER       FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
} EFI_IMAGE_NT_HEADERS32;

typedef struct {
  UINT32                      Signature;
  EFI_IMAGE_FILE_HEADER       FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
} EFI_IMAGE_NT_HEADERS64;

typedef struct {
  UINT8  Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
} EFI_IMAGE_SECTION_HEADER;

typedef struct {
  UINT32 VirtualAddress;
  UINT32 SizeOfBlock;
  // UINT16 entries follow: type in the top 4 bits, page offset in the low 12
} EFI_IMAGE_BASE_RELOCATION;

typedef struct {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 RVA;
  UINT32 FileOffset;
} EFI_IMAGE_DEBUG_DIRECTORY_ENTRY;

// CodeView records; the PDB path follows each header, NUL-terminated.
typedef struct {
  UINT32 Signature; // "NB10"
  UINT32 Unknown;
  UINT32 Unknown2;
  UINT32 Unknown3;
} EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY;

typedef struct {
  UINT32 Signature; // "RSDS"
  UINT32 Unknown;
  UINT32 Unknown2;
  UINT32 Unknown3;
  UINT32 Unknown4;
  UINT32 Unknown5; // age
} EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY;

typedef struct {
  UINT32 Signature; // "MTOC"
  UINT8  MachOUuid[16];
} EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY;

#pragma pack()

TARNEL_CHECK_SIZE (EFI_IMAGE_DOS_HEADER, 64);
TARNEL_CHECK_OFFSET (EFI_IMAGE_DOS_HEADER, e_lfanew, 0x3C);
TARNEL_CHECK_SIZE (EFI_IMAGE_FILE_HEADER, 20);
TARNEL_CHECK_SIZE (EFI_IMAGE_OPTIONAL_HEADER32, 224);
TARNEL_CHECK_SIZE (EFI_IMAGE_OPTIONAL_HEADER64, 240);
TARNEL_CHECK_OFFSET (EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes, 92);
TARNEL_CHECK_OFFSET (EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes, 108);
TARNEL_CHECK_OFFSET (EFI_IMAGE_OPTIONAL_HEADER64, Subsystem, 68);
TARNEL_CHECK_SIZE (EFI_IMAGE_NT_HEADERS64, 264);
TARNEL_CHECK_SIZE (EFI_IMAGE_SECTION_HEADER, 40);
TARNEL_CHECK_SIZE (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, 28);
TARNEL_CHECK_SIZE (EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY, 16);
TARNEL_CHECK_SIZE (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY, 24);
TARNEL_CHECK_SIZE (EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY, 20);
