// The SMM system table (PI 1.2, EFI_SMM_SYSTEM_TABLE2): the services a driver that runs in SMRAM reaches.
#pragma once

#include <Uefi.h>

#define SMM_SMST_SIGNATURE SIGNATURE_32 ('S', 'M', 'S', 'T')

typedef struct _EFI_SMM_SYSTEM_TABLE2 EFI_SMM_SYSTEM_TABLE2;

// Called when a protocol is installed in the SMM handle database.
typedef EFI_STATUS (EFIAPI *EFI_SMM_NOTIFY_FN) (IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle);

typedef EFI_STATUS (EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2) (IN CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable, IN CONST EFI_GUID *Guid, IN VOID *Table, IN UINTN TableSize);
typedef EFI_STATUS (EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY) (IN CONST EFI_GUID *Protocol, IN EFI_SMM_NOTIFY_FN Function, OUT VOID **Registration);

// CPU I/O access: never called by the module; the four slots keep the layout.
typedef struct {
  VOID *Read;
  VOID *Write;
} EFI_SMM_IO_ACCESS2;

typedef struct {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
} EFI_SMM_CPU_IO2_PROTOCOL;

struct _EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER                     Hdr;
  CHAR16                              *SmmFirmwareVendor;
  UINT32                               SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL             SmmIo;
  EFI_ALLOCATE_POOL                    SmmAllocatePool;
  EFI_FREE_POOL                        SmmFreePool;
  EFI_ALLOCATE_PAGES                   SmmAllocatePages;
  EFI_FREE_PAGES                       SmmFreePages;
  VOID                                *SmmStartupThisAp;
  UINTN                                CurrentlyExecutingCpu;
  UINTN                                NumberOfCpus;
  UINTN                               *CpuSaveStateSize;
  VOID                               **CpuSaveState;
  UINTN                                NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE             *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE       SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE     SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL                  SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY     SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE                    SmmLocateHandle;
  EFI_LOCATE_PROTOCOL                  SmmLocateProtocol;
  VOID                                *SmiManage;
  VOID                                *SmiHandlerRegister;
  VOID                                *SmiHandlerUnRegister;
};
TARNEL_CHECK_OFFSET (EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable, 40);
TARNEL_CHECK_OFFSET (EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool, 80);
TARNEL_CHECK_OFFSET (EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp, 112);
TARNEL_CHECK_OFFSET (EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable, 160);
TARNEL_CHECK_OFFSET (EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify, 192);
TARNEL_CHECK_OFFSET (EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol, 208);
TARNEL_CHECK_SIZE (EFI_SMM_SYSTEM_TABLE2, 240);
