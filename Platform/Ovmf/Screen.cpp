// A recording console in front of the firmware's: every call is passed on, so the screen and the
// serial terminal still show the browser, and a copy of the text grid with its attributes is kept
// for printing. Keys can come from a script, handed out one per wait of the browser.
#include "Harness.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>

namespace {

constexpr UINTN kMaxColumns = 200;
constexpr UINTN kMaxRows    = 80;

struct SCREEN {
  UINTN   Columns;
  UINTN   Rows;
  UINTN   Column;
  UINTN   Row;
  UINT8   Attribute;
  CHAR16  Text[kMaxRows][kMaxColumns];
  UINT8   Attributes[kMaxRows][kMaxColumns];
};

SCREEN                           mScreen;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *mRealOut;
EFI_SIMPLE_TEXT_INPUT_PROTOCOL   *mRealIn;
CONST CHAR8                      *mKeys;       // the rest of the key script
BOOLEAN                          mWaited;      // the browser waited for a key since the last one
UINTN                            mFallbackKeys;

VOID UpdateCrc (VOID)
{
  gST->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32 (gST, gST->Hdr.HeaderSize, &Crc);
  gST->Hdr.CRC32 = Crc;
}

VOID ClearGrid (VOID)
{
  for (UINTN Row = 0; Row < kMaxRows; Row++) {
    for (UINTN Column = 0; Column < kMaxColumns; Column++) {
      mScreen.Text[Row][Column]       = u' ';
      mScreen.Attributes[Row][Column] = mScreen.Attribute;
    }
  }
  mScreen.Column = 0;
  mScreen.Row    = 0;
}

VOID ScrollGrid (VOID)
{
  for (UINTN Row = 1; Row < mScreen.Rows; Row++) {
    CopyMem (mScreen.Text[Row - 1], mScreen.Text[Row], sizeof (mScreen.Text[Row]));
    CopyMem (mScreen.Attributes[Row - 1], mScreen.Attributes[Row], sizeof (mScreen.Attributes[Row]));
  }
  for (UINTN Column = 0; Column < kMaxColumns; Column++) {
    mScreen.Text[mScreen.Rows - 1][Column]       = u' ';
    mScreen.Attributes[mScreen.Rows - 1][Column] = mScreen.Attribute;
  }
}

VOID NextLine (VOID)
{
  if (mScreen.Row + 1 < mScreen.Rows) {
    mScreen.Row++;
  } else {
    ScrollGrid ();
  }
}

VOID RecordString (CONST CHAR16 *String)
{
  for (; *String != u'\0'; String++) {
    switch (*String) {
      case u'\r':
        mScreen.Column = 0;
        break;
      case u'\n':
        NextLine ();
        break;
      case u'\b':
        if (mScreen.Column > 0) {
          mScreen.Column--;
        }
        break;
      default:
        if (mScreen.Column >= mScreen.Columns) {
          mScreen.Column = 0;
          NextLine ();
        }
        mScreen.Text[mScreen.Row][mScreen.Column]       = *String;
        mScreen.Attributes[mScreen.Row][mScreen.Column] = mScreen.Attribute;
        mScreen.Column++;
        break;
    }
  }
}

EFI_STATUS EFIAPI OutReset (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, IN BOOLEAN ExtendedVerification)
{
  ClearGrid ();
  return mRealOut->Reset (mRealOut, ExtendedVerification);
}

EFI_STATUS EFIAPI OutString (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, IN CHAR16 *String)
{
  RecordString (String);
  return mRealOut->OutputString (mRealOut, String);
}

EFI_STATUS EFIAPI OutTestString (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, IN CHAR16 *String)
{
  return mRealOut->TestString (mRealOut, String);
}

EFI_STATUS EFIAPI OutQueryMode (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, IN UINTN ModeNumber, OUT UINTN *Columns, OUT UINTN *Rows)
{
  return mRealOut->QueryMode (mRealOut, ModeNumber, Columns, Rows);
}

VOID TakeModeSize (VOID)
{
  UINTN Columns = 80;
  UINTN Rows    = 25;
  if (EFI_ERROR (mRealOut->QueryMode (mRealOut, (UINTN)mRealOut->Mode->Mode, &Columns, &Rows))) {
    Columns = 80;
    Rows    = 25;
  }
  mScreen.Columns = (Columns < kMaxColumns) ? Columns : kMaxColumns;
  mScreen.Rows    = (Rows < kMaxRows) ? Rows : kMaxRows;
}

EFI_STATUS EFIAPI OutSetMode (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, IN UINTN ModeNumber)
{
  EFI_STATUS Status = mRealOut->SetMode (mRealOut, ModeNumber);
  TakeModeSize ();
  ClearGrid ();
  return Status;
}

EFI_STATUS EFIAPI OutSetAttribute (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, IN UINTN Attribute)
{
  mScreen.Attribute = (UINT8)Attribute;
  return mRealOut->SetAttribute (mRealOut, Attribute);
}

EFI_STATUS EFIAPI OutClearScreen (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)
{
  ClearGrid ();
  return mRealOut->ClearScreen (mRealOut);
}

EFI_STATUS EFIAPI OutSetCursorPosition (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, IN UINTN Column, IN UINTN Row)
{
  EFI_STATUS Status = mRealOut->SetCursorPosition (mRealOut, Column, Row);
  if (!EFI_ERROR (Status) && (Column < mScreen.Columns) && (Row < mScreen.Rows)) {
    mScreen.Column = Column;
    mScreen.Row    = Row;
  }
  return Status;
}

EFI_STATUS EFIAPI OutEnableCursor (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, IN BOOLEAN Visible)
{
  return mRealOut->EnableCursor (mRealOut, Visible);
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL mRecordingOut = {
  OutReset, OutString, OutTestString, OutQueryMode, OutSetMode,
  OutSetAttribute, OutClearScreen, OutSetCursorPosition, OutEnableCursor, NULL
};

// ---- scripted keys ----------------------------------------------------------------------------

struct KEY_NAME {
  CONST CHAR8  *Name;
  UINT16       ScanCode;
  CHAR16       UnicodeChar;
};

constexpr KEY_NAME kKeyNames[] = {
  { "up",    SCAN_UP,        CHAR_NULL },
  { "down",  SCAN_DOWN,      CHAR_NULL },
  { "left",  SCAN_LEFT,      CHAR_NULL },
  { "right", SCAN_RIGHT,     CHAR_NULL },
  { "home",  SCAN_HOME,      CHAR_NULL },
  { "end",   SCAN_END,       CHAR_NULL },
  { "pgup",  SCAN_PAGE_UP,   CHAR_NULL },
  { "pgdn",  SCAN_PAGE_DOWN, CHAR_NULL },
  { "f9",    SCAN_F9,        CHAR_NULL },
  { "f10",   SCAN_F10,       CHAR_NULL },
  { "esc",   SCAN_ESC,       CHAR_NULL },
  { "enter", SCAN_NULL,      CHAR_CARRIAGE_RETURN },
  { "space", SCAN_NULL,      u' ' },
};

// Copies the next blank-separated word of the script into Word; FALSE at the end.
BOOLEAN NextWord (CHAR8 *Word, UINTN WordSize)
{
  while ((mKeys != NULL) && (*mKeys == ' ')) {
    mKeys++;
  }
  if ((mKeys == NULL) || (*mKeys == '\0')) {
    return FALSE;
  }
  UINTN Length = 0;
  while ((*mKeys != '\0') && (*mKeys != ' ')) {
    if (Length + 1 < WordSize) {
      Word[Length++] = *mKeys;
    }
    mKeys++;
  }
  Word[Length] = '\0';
  return TRUE;
}

BOOLEAN StartsWith (CONST CHAR8 *Text, CONST CHAR8 *Prefix)
{
  return AsciiStrnCmp (Text, Prefix, AsciiStrLen (Prefix)) == 0;
}

// Words: key names above, a single character, "snap:NAME" (print the screen), "shot:NAME" (tell
// the runner to take a picture of the screen, then wait for it).
BOOLEAN ScriptKey (EFI_INPUT_KEY *Key)
{
  CHAR8 Word[64];
  while (NextWord (Word, sizeof (Word))) {
    if (StartsWith (Word, "snap:")) {
      ScreenDump (Word + 5);
      continue;
    }
    if (StartsWith (Word, "shot:")) {
      HarnessPrint ("TARNEL-SHOT %a\n", Word + 5);
      gBS->Stall (3 * 1000 * 1000);
      continue;
    }
    for (CONST KEY_NAME &Name : kKeyNames) {
      if (AsciiStrCmp (Word, Name.Name) == 0) {
        Key->ScanCode    = Name.ScanCode;
        Key->UnicodeChar = Name.UnicodeChar;
        return TRUE;
      }
    }
    if (Word[1] == '\0') {
      Key->ScanCode    = SCAN_NULL;
      Key->UnicodeChar = (CHAR16)Word[0];
      return TRUE;
    }
    HarnessPrint ("TARNEL-NOTE unknown key word %a\n", Word);
  }
  return FALSE;
}

EFI_STATUS EFIAPI InReset (IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, IN BOOLEAN)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InReadKey (IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, OUT EFI_INPUT_KEY *Key)
{
  if (Key == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // A key only after a wait: a browser that drains pending keys first must not eat the script.
  if (!mWaited) {
    return EFI_NOT_READY;
  }
  mWaited = FALSE;
  if (ScriptKey (Key)) {
    return EFI_SUCCESS;
  }
  // The script is used up: leave the browser (Esc), discarding changes if it asks ('n' at the
  // exit question, 'd' after a failed save); give up after a few rounds so a browser that will
  // not leave ends in the runner's timeout.
  static constexpr EFI_INPUT_KEY kLeave[] = { { SCAN_ESC, CHAR_NULL }, { SCAN_NULL, u'n' }, { SCAN_NULL, u'd' } };
  if (mFallbackKeys >= 4 * ARRAY_SIZE (kLeave)) {
    return EFI_NOT_READY;
  }
  *Key = kLeave[mFallbackKeys % ARRAY_SIZE (kLeave)];
  mFallbackKeys++;
  return EFI_SUCCESS;
}

VOID EFIAPI InWaitNotify (IN EFI_EVENT Event, IN VOID *)
{
  mWaited = TRUE;
  gBS->SignalEvent (Event);
}

EFI_SIMPLE_TEXT_INPUT_PROTOCOL mScriptIn = { InReset, InReadKey, NULL };

CHAR8 AsciiOf (CHAR16 C)
{
  if ((C >= 0x20) && (C < 0x7F)) {
    return (CHAR8)C;
  }
  if ((C >= 0x2500) && (C <= 0x257F)) {   // box drawing
    if ((C == 0x2500) || (C == 0x2550)) {
      return '-';
    }
    if ((C == 0x2502) || (C == 0x2551)) {
      return '|';
    }
    return '+';
  }
  switch (C) {
    case 0x2191: return '^';   // arrows
    case 0x2193: return 'v';
    case 0x2190: return '<';
    case 0x2192: return '>';
    case 0x25B2: return '^';   // triangles
    case 0x25BC: return 'v';
    case 0x2588: return '#';   // blocks
    case 0x2591: case 0x2592: case 0x2593: return '#';
    default:     return '?';
  }
}

}  // namespace

EFI_STATUS ScreenCaptureStart (IN CONST CHAR8 *Keys OPTIONAL)
{
  mRealOut = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(gST->ConOut);
  mRealIn  = reinterpret_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL *>(gST->ConIn);
  if (mRealOut == NULL) {
    return EFI_UNSUPPORTED;
  }
  mRecordingOut.Mode = mRealOut->Mode;
  mScreen.Attribute  = (UINT8)mRealOut->Mode->Attribute;
  TakeModeSize ();
  ClearGrid ();
  gST->ConOut = &mRecordingOut;
  if (Keys != NULL) {
    EFI_STATUS Status = gBS->CreateEvent (EVT_NOTIFY_WAIT, TPL_NOTIFY, InWaitNotify, NULL, &mScriptIn.WaitForKey);
    if (EFI_ERROR (Status)) {
      gST->ConOut = mRealOut;
      UpdateCrc ();
      return Status;
    }
    mKeys         = Keys;
    mWaited       = FALSE;
    mFallbackKeys = 0;
    gST->ConIn    = &mScriptIn;
  }
  UpdateCrc ();
  return EFI_SUCCESS;
}

VOID ScreenCaptureStop (VOID)
{
  if (mRealOut == NULL) {
    return;
  }
  gST->ConOut = mRealOut;
  gST->ConIn  = mRealIn;
  UpdateCrc ();
  if (mScriptIn.WaitForKey != NULL) {
    gBS->CloseEvent (mScriptIn.WaitForKey);
    mScriptIn.WaitForKey = NULL;
  }
  mKeys    = NULL;
  mRealOut = NULL;
}

// TARNEL-SCREEN NAME ROW |text|, then TARNEL-ATTR NAME ROW with the attribute runs as
// column+length=attribute, so a checker can tell highlighted and grayed-out fields apart.
// Blank rows are left out.
VOID ScreenDump (IN CONST CHAR8 *Name)
{
  HarnessPrint ("TARNEL-SCREEN-BEGIN %a %ux%u\n", Name, (UINT32)mScreen.Columns, (UINT32)mScreen.Rows);
  for (UINTN Row = 0; Row < mScreen.Rows; Row++) {
    CHAR8 Text[kMaxColumns + 1];
    UINTN Length = 0;
    for (UINTN Column = 0; Column < mScreen.Columns; Column++) {
      Text[Column] = AsciiOf (mScreen.Text[Row][Column]);
      if (Text[Column] != ' ') {
        Length = Column + 1;
      }
    }
    Text[Length] = '\0';
    if (Length == 0) {
      continue;   // blank rows are left out; the row numbers keep the layout
    }
    HarnessPrint ("TARNEL-SCREEN %a %02u |%a|\n", Name, (UINT32)Row, Text);
    HarnessPrint ("TARNEL-ATTR %a %02u", Name, (UINT32)Row);
    UINTN Start = 0;
    for (UINTN Column = 1; Column <= mScreen.Columns; Column++) {
      if ((Column == mScreen.Columns) || (mScreen.Attributes[Row][Column] != mScreen.Attributes[Row][Start])) {
        HarnessPrint (" %u+%u=%02x", (UINT32)Start, (UINT32)(Column - Start), mScreen.Attributes[Row][Start]);
        Start = Column;
      }
    }
    HarnessPrint ("\n");
  }
  HarnessPrint ("TARNEL-SCREEN-END %a\n", Name);
}
