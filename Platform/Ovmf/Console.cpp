// Harness output on the first serial port (COM1, 16550 at 0x3F8).
#include "Harness.h"

#include <Library/PrintLib.h>

namespace {

// Sends text to the serial port by polling, with no firmware service involved. HarnessPrint
// formats a line and passes it to HarnessWrite, which either sends it at once or, while output is
// held, collects it in a fixed buffer. HarnessHoldOutput switches between the two and sends the
// collected text on release.
constexpr UINT16 kCom1          = 0x3F8;
constexpr UINT16 kLineStatus    = kCom1 + 5;
constexpr UINT8  kTransmitEmpty = 0x20;
// Bounded so that a machine without the port cannot hang the harness.
constexpr UINTN  kSpinLimit     = 1000000;

UINT8   mHeld[64 * 1024];
UINTN   mHeldLength;
UINTN   mHeldDropped;
BOOLEAN mHolding;

inline VOID PortWrite8 (UINT16 Port, UINT8 Value)
{
  __asm__ __volatile__ ("outb %0, %1" : : "a" (Value), "Nd" (Port));
}

inline UINT8 PortRead8 (UINT16 Port)
{
  UINT8 Value;
  __asm__ __volatile__ ("inb %1, %0" : "=a" (Value) : "Nd" (Port));
  return Value;
}

VOID UartPut (UINT8 Byte)
{
  // When the limit runs out, the byte is written anyway.
  for (UINTN Spin = 0; (Spin < kSpinLimit) && ((PortRead8 (kLineStatus) & kTransmitEmpty) == 0); Spin++) {
  }
  PortWrite8 (kCom1, Byte);
}

VOID UartWrite (CONST CHAR8 *Text, UINTN Length)
{
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Text[Index] == '\n') {
      UartPut ('\r');
    }
    UartPut ((UINT8)Text[Index]);
  }
}

}  // namespace

VOID HarnessWrite (IN CONST CHAR8 *Text, IN UINTN Length)
{
  if (!mHolding) {
    UartWrite (Text, Length);
    return;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    // A full buffer keeps the earliest 65536 bytes and only counts the later ones.
    if (mHeldLength < sizeof (mHeld)) {
      mHeld[mHeldLength++] = (UINT8)Text[Index];
    } else {
      mHeldDropped++;
    }
  }
}

VOID HarnessPrint (IN CONST CHAR8 *Format, ...)
{
  CHAR8   Line[1024];
  va_list Args;
  va_start (Args, Format);
  UINTN Length = AsciiVSPrint (Line, sizeof (Line), Format, Args);
  va_end (Args);
  HarnessWrite (Line, Length);
}

VOID HarnessHoldOutput (IN BOOLEAN Hold)
{
  if (Hold) {
    mHolding = TRUE;
    return;
  }
  // Cleared before the overflow note is printed, or the note would land in the held buffer.
  mHolding = FALSE;
  UartWrite (reinterpret_cast<CONST CHAR8 *>(mHeld), mHeldLength);
  mHeldLength = 0;
  if (mHeldDropped != 0) {
    HarnessPrint ("TARNEL-NOTE held output overflowed, %u bytes dropped\n", (UINT32)mHeldDropped);
    mHeldDropped = 0;
  }
}
