// Strings and languages: the emulated HII string protocol reading registered string packages, and
// the library's lookup that picks the language.
#include "Tests/HiiConfig/HiiFixture.h"

#include <gmock/gmock.h>

#include <Library/HiiLib.h>
#include <Library/UefiLib.h>

#include "Platform/Emulator/HiiString.h"

namespace {

using namespace HiiTest;
using ::testing::ElementsAre;


// Registers small package lists and compares the text or status that comes back, first from calls
// made directly on gHiiString, then from HiiGetSupportedLanguages and HiiGetString. Register turns
// packages into a database handle, and Get reads one string by that handle, an id and a language.
// The broken packages skip the database and go straight to the parser. The library tests also
// depend on global state: the platform language, the gHiiString pointer, the recorded assertions
// and the armed allocation failure. That state has to be set before the lookup it is meant to
// affect.
class Strings : public HiiFixture {
protected:
  // The list's bytes are a local that dies on return, so the handle is usable later only because
  // the database keeps its own copy. A failed registration is recorded without stopping the test,
  // and the handle then stays null.
  EFI_HII_HANDLE Register (const std::vector<BYTES> &Packages)
  {
    BYTES          List   = PackageList (kListGuid, Packages);
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ (gHiiDatabase->NewPackageList (gHiiDatabase, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (List.data ()), nullptr, &Handle), EFI_SUCCESS);
    return Handle;
  }

  // A list in English and French.
  EFI_HII_HANDLE Bilingual ()
  {
    // Ids follow the position in each package, starting at 1: id 2 is "Yes" or "Oui", which shows
    // the language chosen. Id 3 exists in the English package alone.
    return Register ({ StringPackage ("en-US", { u"English", u"Yes", u"Only here" }), StringPackage ("fr-FR", { u"Francais", u"Oui" }) });
  }

  // GetString through the protocol, with the size probe.
  static TEXT Get (EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const char *Language, EFI_STATUS *Status = nullptr)
  {
    // The probe passes a real address with size 0, so the expected answer is EFI_BUFFER_TOO_SMALL
    // with the needed size, and not a complaint about a null buffer.
    CHAR16     Scratch;
    UINTN      Size = 0;
    EFI_STATUS Probe = gHiiString->GetString (gHiiString, Language, Handle, Id, &Scratch, &Size, nullptr);
    if (Status != nullptr) {
      *Status = Probe;
    }
    if (Probe != EFI_BUFFER_TOO_SMALL) {
      return u"<none>";
    }
    // Size is in bytes and includes the terminator: "Yes" needs 8 bytes, which makes 4 elements.
    std::vector<CHAR16> Buffer (Size / sizeof (CHAR16));
    UINTN               Given = Size;
    EXPECT_EQ (gHiiString->GetString (gHiiString, Language, Handle, Id, Buffer.data (), &Given, nullptr), EFI_SUCCESS);
    EXPECT_EQ (Given, Size);
    return TEXT (Buffer.data ());
  }
};

// ---------------------------------------------------------------------------------------------
// The emulated protocol

TEST_F (Strings, LanguagesWithTheSizeProbe)
{
  EFI_HII_HANDLE Handle = Bilingual ();
  CHAR8          Scratch;
  UINTN          Size = 0;
  ASSERT_EQ (gHiiString->GetLanguages (gHiiString, Handle, &Scratch, &Size), EFI_BUFFER_TOO_SMALL);
  // sizeof counts the literal's terminator: 11 characters and the null make 12 bytes.
  EXPECT_EQ (Size, sizeof ("en-US;fr-FR"));
  std::vector<CHAR8> Buffer (Size);
  ASSERT_EQ (gHiiString->GetLanguages (gHiiString, Handle, Buffer.data (), &Size), EFI_SUCCESS);
  EXPECT_STREQ (Buffer.data (), "en-US;fr-FR");

  // A null buffer is accepted as a probe while the size is 0. With a size of 4 it claims room that
  // does not exist and is refused.
  Size = 0;
  EXPECT_EQ (gHiiString->GetLanguages (gHiiString, Handle, nullptr, &Size), EFI_BUFFER_TOO_SMALL);
  Size = 4;
  EXPECT_EQ (gHiiString->GetLanguages (gHiiString, Handle, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ (gHiiString->GetLanguages (gHiiString, Handle, Buffer.data (), nullptr), EFI_INVALID_PARAMETER);
  // The address of a static int is a non-null handle that the database never gave out. The size is
  // 0 here too, so the unknown handle must be noticed before the short buffer.
  static int Unknown;
  Size = 0;
  EXPECT_EQ (gHiiString->GetLanguages (gHiiString, &Unknown, &Scratch, &Size), EFI_NOT_FOUND);
}

TEST_F (Strings, StringsByIdAndLanguage)
{
  EFI_HII_HANDLE Handle = Bilingual ();
  EXPECT_EQ (Get (Handle, 2, "en-US"), u"Yes");
  EXPECT_EQ (Get (Handle, 2, "fr-FR"), u"Oui");
  EXPECT_EQ (Get (Handle, 1, "EN-us"), u"English");   // tags compare without case

  EFI_STATUS Status;
  Get (Handle, 3, "fr-FR", &Status);
  EXPECT_EQ (Status, EFI_INVALID_LANGUAGE);   // the string exists, not in French
  Get (Handle, 2, "de-DE", &Status);
  EXPECT_EQ (Status, EFI_INVALID_LANGUAGE);
  Get (Handle, 9, "en-US", &Status);
  EXPECT_EQ (Status, EFI_NOT_FOUND);
  Get (Handle, 0, "en-US", &Status);
  EXPECT_EQ (Status, EFI_INVALID_PARAMETER);   // 0 is no string's id (OVMF refuses it so)

  CHAR16 Buffer[8];
  // The buffer has 16 bytes, enough for "English" with its terminator, so the refusals below come
  // from the missing argument or the unknown handle and not from the size.
  UINTN  Size = sizeof (Buffer);
  EXPECT_EQ (gHiiString->GetString (gHiiString, nullptr, Handle, 1, Buffer, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (gHiiString->GetString (gHiiString, "en-US", Handle, 1, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  static int Unknown;
  EXPECT_EQ (gHiiString->GetString (gHiiString, "en-US", &Unknown, 1, Buffer, &Size, nullptr), EFI_NOT_FOUND);
  // A buffer just too small is answered with the size needed, including the terminator.
  Size = 6;
  // "Yes" is 6 bytes of text, so a check that forgot the terminator would accept this buffer.
  EXPECT_EQ (gHiiString->GetString (gHiiString, "en-US", Handle, 2, Buffer, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, 8u);
}

// A string package written block by block, with the block types a package may use.
BYTES RawStringPackage (const BYTES &Blocks)
{
  // Both 52s are offsets from the package's start: the 4-byte package header, these two 4-byte
  // fields, 34 bytes of zeros and the 6 bytes of "en-US" with its null. The blocks therefore start
  // exactly at 52; a language of another length would need both values changed.
  BYTES Header;
  PutLe (Header, 52, 4);
  PutLe (Header, 52, 4);
  Header.resize (Header.size () + 34, 0);
  const char Language[] = "en-US";
  Header.insert (Header.end (), Language, Language + sizeof (Language));
  Header.insert (Header.end (), Blocks.begin (), Blocks.end ());
  return TestLists::Package (EFI_HII_PACKAGE_STRINGS, Header);
}

TEST_F (Strings, EveryBlockTypeNumbersTheStrings)
{
  // Each block must move the id counter by the right amount, or all later strings shift. SKIP2's
  // count is little-endian, 0x0100 = 256, so it covers 8 to 263 and pushes the next id past one
  // byte. The extension lengths count the whole block: 8 for EXT2 with its 4 data bytes, 5 for
  // EXT1 with 2.
  BYTES Blocks = {
    EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0,                           // 1 "A"
    EFI_HII_SIBT_SKIP1, 2,                                            // 2, 3 skipped
    EFI_HII_SIBT_STRINGS_UCS2, 2, 0, 'B', 0, 0, 0, 'C', 0, 0, 0,      // 4 "B", 5 "C"
    EFI_HII_SIBT_EXT2, EFI_HII_SIBT_FONT, 8, 0, 1, 2, 3, 4,           // a font block: no id
    EFI_HII_SIBT_STRING_UCS2_FONT, 1, 'D', 0, 0, 0,                   // 6 "D"
    EFI_HII_SIBT_DUPLICATE, 4, 0,                                     // 7 = 4
    EFI_HII_SIBT_SKIP2, 0x00, 0x01,                                   // 8 .. 263 skipped
    EFI_HII_SIBT_STRING_SCSU, 'E', 'f', 0,                            // 264 "Ef"
    EFI_HII_SIBT_STRINGS_SCSU_FONT, 0, 2, 0, 'G', 0, 0x01, 'H', 0,    // 265 "G", 266 unreadable (SCSU tag)
    EFI_HII_SIBT_EXT1, 0x77, 5, 0, 0,                                 // unknown extension: skipped
    EFI_HII_SIBT_STRING_UCS2, 'I', 0, 0, 0,                           // 267 "I"
    EFI_HII_SIBT_END,
  };
  EFI_HII_HANDLE Handle = Register ({ RawStringPackage (Blocks) });
  // Skipped ranges are probed at both ends, and 268 lies one past the last string. Id 7 must give
  // the text of id 4.
  const std::pair<EFI_STRING_ID, TEXT> Expected[] = {
    { 1, u"A" }, { 2, u"<none>" }, { 3, u"<none>" }, { 4, u"B" }, { 5, u"C" }, { 6, u"D" }, { 7, u"B" },
    { 8, u"<none>" }, { 263, u"<none>" }, { 264, u"Ef" }, { 265, u"G" }, { 266, u"<none>" }, { 267, u"I" }, { 268, u"<none>" },
  };
  for (const auto &[Id, Text] : Expected) {
    EXPECT_EQ (Get (Handle, Id, "en-US"), Text) << "string " << Id;
  }
}

TEST_F (Strings, BrokenBlocksEndTheWalk)
{
  // The database refuses such packages; the platform's reader is bounded on its own.
  const std::pair<const char *, BYTES> Cases[] = {
    { "string running past the package", { EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0, EFI_HII_SIBT_STRING_UCS2, 'B', 0 } },
    { "odd byte at the end", { EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0, EFI_HII_SIBT_STRING_UCS2, 'B' } },
    { "extension longer than the package", { EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0, EFI_HII_SIBT_EXT2, 0x40, 0xFF, 0x00 } },
    { "extension of length 0", { EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0, EFI_HII_SIBT_EXT1, 0x40, 0, EFI_HII_SIBT_STRING_UCS2, 'B', 0, 0, 0 } },
    { "unknown block type", { EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0, 0x7E, EFI_HII_SIBT_STRING_UCS2, 'B', 0, 0, 0 } },
    { "count beyond the strings", { EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0, EFI_HII_SIBT_STRINGS_UCS2, 0xFF, 0xFF, 'B', 0, 0, 0 } },
    { "SCSU without its end", { EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0, EFI_HII_SIBT_STRING_SCSU, 'x', 'y' } },
    { "duplicate cut short", { EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0, EFI_HII_SIBT_DUPLICATE, 1 } },
  };
  for (const auto &[Why, Blocks] : Cases) {
    // Parsing directly keeps the database's own checks out of the way, so the bounds have to come
    // from the size handed over with the pointer.
    BYTES Package = RawStringPackage (Blocks);
    auto  Parsed  = Emu::Hii::ParseStringPackage ({ EFI_HII_PACKAGE_STRINGS, Package.data (), Package.size () });
    ASSERT_TRUE (Parsed.has_value ()) << Why;
    EXPECT_THAT (Parsed->Languages, ElementsAre ("en-US")) << Why;
    EXPECT_EQ (Parsed->Strings.at (1), u"A") << Why;
    // The string before the damage survives. Where a well-formed "B" follows a zero-length
    // extension or an unknown type, it must not be reached. The count of 0xFFFF is the exception
    // with 2 strings: its first string is whole and is kept before the data runs out.
    EXPECT_EQ (Parsed->Strings.size (), (std::string (Why) == "count beyond the strings") ? 2u : 1u) << Why;
  }

  // Headers that do not fit are no string package at all.
  BYTES Package = RawStringPackage ({ EFI_HII_SIBT_END });
  // This is the low byte of HdrSize, raised from 52 to 255 in a package of 53 bytes.
  Package[4] = 0xFF;   // HdrSize beyond the package
  EXPECT_FALSE (Emu::Hii::ParseStringPackage ({ EFI_HII_PACKAGE_STRINGS, Package.data (), Package.size () }).has_value ());
  Package = RawStringPackage ({ EFI_HII_SIBT_END });
  // The fields are intact here, but the 40 bytes given end before the 52-byte header does.
  EXPECT_FALSE (Emu::Hii::ParseStringPackage ({ EFI_HII_PACKAGE_STRINGS, Package.data (), 40 }).has_value ());
}

// ---------------------------------------------------------------------------------------------
// The library's lookup

TEST_F (Strings, SupportedLanguagesOfAList)
{
  EFI_HII_HANDLE Handle    = Bilingual ();
  CHAR8          *Languages = HiiGetSupportedLanguages (Handle);
  ASSERT_NE (Languages, nullptr);
  EXPECT_STREQ (Languages, "en-US;fr-FR");
  FreePool (Languages);

  static int Unknown;
  // An unknown handle gives null without an assertion. The single text expected below belongs to
  // the null handle.
  EXPECT_EQ (HiiGetSupportedLanguages (&Unknown), nullptr);
  EXPECT_EQ (HiiGetSupportedLanguages (nullptr), nullptr);
  EXPECT_THAT (AssertionTexts (), ElementsAre ("HiiHandle != ((void *) 0)"));
  EXPECT_EQ (Emu::Assertions ().front ().File, "Library\\UefiHiiLib\\HiiLanguage");
}

// A string protocol that gives the language list without its terminator, as it may: the size it reports is
// what it copies.
EFI_HII_STRING_PROTOCOL  mUnterminated;

EFI_STATUS EFIAPI LanguagesWithoutTerminator (IN CONST EFI_HII_STRING_PROTOCOL *, IN EFI_HII_HANDLE, IN OUT CHAR8 *Languages,
                                              IN OUT UINTN *Size)
{
  static const char  List[] = "en-US;fr-FR";
  // The size asked for is 11, one less than the literal's 12, so a caller that allocates exactly
  // this much has no room for a terminator of its own.
  if (*Size < sizeof (List) - 1) {
    *Size = sizeof (List) - 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (Languages, List, sizeof (List) - 1);
  *Size = sizeof (List) - 1;
  return EFI_SUCCESS;
}

TEST_F (Strings, SupportedLanguagesEndInsideTheirBuffer)
{
  EFI_HII_HANDLE Handle = Bilingual ();
  // The whole protocol is copied before one entry is replaced, so GetString still reaches the
  // platform's function in the lookup at the end.
  mUnterminated              = *gHiiString;
  mUnterminated.GetLanguages = LanguagesWithoutTerminator;
  gHiiString                 = &mUnterminated;

  CHAR8 *Languages = HiiGetSupportedLanguages (Handle);
  ASSERT_NE (Languages, nullptr);
  ASSERT_TRUE (Emu::PoolBlockSize (Languages).has_value ());
  UINTN Room = *Emu::PoolBlockSize (Languages);
  // strnlen stops at the block's size and returns Room when it finds no null, so the check itself
  // never reads past the block. The string comparison runs only once a terminator is known to be
  // there.
  bool  Terminated = strnlen (Languages, Room) < Room;
  EXPECT_TRUE (Terminated) << "no terminator inside the block";
  if (Terminated) {
    EXPECT_STREQ (Languages, "en-US;fr-FR");
  }
  FreePool (Languages);

  // The lookup that walks the list finds its languages.
  Emu::SetPlatformLang ("fr-FR");
  // French is the last tag in the list, the one whose end depends on the missing terminator.
  EXPECT_EQ (Take (HiiGetString (Handle, 2, nullptr)), u"Oui");
}

// Caller is the language passed to HiiGetString and Platform the one set beforehand; null means
// none is given. Expected is the text of string 2, which tells which language won.
struct CHOICE_CASE {
  const char  *Caller;
  const char  *Platform;
  TEXT        Expected;
};

TEST_F (Strings, LanguageChoice)
{
  EFI_HII_HANDLE    Handle = Bilingual ();
  const CHOICE_CASE Cases[] = {
    { nullptr, nullptr, u"Yes" },        // the list's first language
    { nullptr, "fr-FR", u"Oui" },        // the platform's
    { nullptr, "de-DE", u"Yes" },        // the platform's is not offered
    { "fr-FR", "en-US", u"Oui" },        // the caller's wins
    { "de-DE", "fr-FR", u"Oui" },        // the caller's is not offered
    { "de-DE", "it-IT", u"Yes" },
    { "", "fr-FR", u"Oui" },
    { "en-US", nullptr, u"Yes" },
    { nullptr, "FR-fr", u"Oui" },        // tags compare case-insensitively
    { "FR-FR", "en-US", u"Oui" },
  };
  for (const CHOICE_CASE &Case : Cases) {
    // Set anew for each row, null included, so that no row inherits the platform language of the
    // one before.
    Emu::SetPlatformLang (Case.Platform);
    EXPECT_EQ (Take (HiiGetString (Handle, 2, Case.Caller)), Case.Expected)
      << (Case.Caller ? Case.Caller : "-") << " / " << (Case.Platform ? Case.Platform : "-");
  }
}

TEST_F (Strings, PlatformLanguageStoredWithoutTerminator)
{
  EFI_HII_HANDLE Handle = Bilingual ();
  // The stored size of 5 covers "fr-FR" without its null, so the lookup must take the tag's end
  // from the variable's size.
  Emu::PutVariable (u"PlatformLang", gEfiGlobalVariableGuid, 7, "fr-FR", 5);
  EXPECT_EQ (Take (HiiGetString (Handle, 2, nullptr)), u"Oui");
}

TEST_F (Strings, NoStringIsNull)
{
  EFI_HII_HANDLE Handle = Bilingual ();
  EXPECT_EQ (HiiGetString (Handle, 3, "fr-FR"), nullptr);   // only English has it; French was chosen
  EXPECT_EQ (HiiGetString (Handle, 9, nullptr), nullptr);
  static int Unknown;
  EXPECT_EQ (HiiGetString (&Unknown, 1, nullptr), nullptr);
  // Checked before id 0 is tried: a missing string or an unknown handle is an ordinary null
  // result, while id 0 is asserted.
  EXPECT_TRUE (Emu::Assertions ().empty ());
  EXPECT_EQ (HiiGetString (Handle, 0, nullptr), nullptr);
  EXPECT_THAT (AssertionTexts (), ElementsAre ("StringId != 0"));
  EXPECT_EQ (Emu::Assertions ().front ().File, "Library\\UefiHiiLib\\HiiString");

  // A null handle is asserted by the lookup, then again by the language listing it goes on to.
  Emu::ClearStatusCodes ();
  EXPECT_EQ (HiiGetString (nullptr, 1, nullptr), nullptr);
  std::vector<std::string> Where;
  // File and text are joined in the order recorded, so the comparison below fixes the sequence and
  // the number of assertions too.
  for (const Emu::ASSERTION &Assertion : Emu::Assertions ()) {
    Where.push_back (Assertion.File + ": " + Assertion.Description);
  }
  EXPECT_THAT (Where, ElementsAre ("Library\\UefiHiiLib\\HiiString: HiiHandle != ((void *) 0)",
                                   "Library\\UefiHiiLib\\HiiLanguage: HiiHandle != ((void *) 0)"));
}

TEST_F (Strings, LookupFreesEverythingWhenThePoolRunsOut)
{
  EFI_HII_HANDLE Handle = Bilingual ();
  Emu::SetPlatformLang ("fr-FR");
  UINTN Before = Emu::AllocationAttempts ();
  ASSERT_EQ (Take (HiiGetString (Handle, 2, nullptr)), u"Oui");
  // One successful lookup measures how many allocations there are to fail. The lower bound of 4
  // keeps the loop below from passing with little or nothing tried.
  UINTN Needed = Emu::AllocationAttempts () - Before;
  ASSERT_GE (Needed, 4u);
  for (UINTN Nth = 1; Nth <= Needed; Nth++) {
    // The failure is armed for the Nth allocation from here and disarmed right after the lookup,
    // so the test's own work afterwards is not hit.
    Emu::FailAllocation (Nth);
    CHAR16 *String = HiiGetString (Handle, 2, nullptr);
    Emu::FailAllocation (0);
    // Without the platform's language the list's first one is taken; nothing else may come out.
    TEXT Text = Take (String);
    // "<null>" means the lookup gave up, "Yes" that it went on without the platform's language.
    // "Oui" would mean that the failed allocation made no difference, and that is not accepted
    // either.
    EXPECT_TRUE ((Text == u"<null>") || (Text == u"Yes")) << "allocation " << Nth << ": " << Narrow (Text);
    // Counted after Take has consumed the string, so a surplus is a block the lookup left behind
    // on this failure path.
    EXPECT_EQ (Emu::PoolStats ().Outstanding, *ExpectedPoolBlocks) << "allocation " << Nth;
  }
}

}  // namespace
