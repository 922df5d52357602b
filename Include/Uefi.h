// Everything a UEFI driver of ours needs to talk to the firmware.
#pragma once

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiTables.h>
