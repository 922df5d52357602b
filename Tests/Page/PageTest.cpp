// The page's package arrays, name table, tags and device path, read back with an independent
// reader and compared with what the firmware and the tools working on the image expect.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ConfigUtility/TarnelDxe/TarnelPage.h"
#include "Tests/Page/PackageReader.h"

using namespace PackageReader;

namespace {

// A GUID keeps its first three fields little-endian and its last eight bytes as written, so
// 0x5BA35D1F is stored as 1F 5D A3 5B. The form set test and the device path test compare against
// this same value, which ties the two together.
const std::vector<uint8_t> FORMSET_GUID  = GuidBytes (0x5BA35D1F, 0xEE9A, 0x40DB, { 0x91, 0x6B, 0x7B, 0x42, 0x41, 0x16, 0xDD, 0x67 });
const std::vector<uint8_t> VARIABLE_GUID = GuidBytes (0x5D8A3D77, 0x98C5, 0x4548, { 0xB1, 0x68, 0xE5, 0x16, 0xF9, 0x36, 0xC3, 0x10 });
const std::vector<uint8_t> CLASS_GUID    = GuidBytes (0xC6D4769E, 0x7F48, 0x4D2A, { 0x98, 0xE9, 0x87, 0xAD, 0xCC, 0xF3, 0x5C, 0xCC });

// Both arrays open with a 32-bit total length, and the package proper starts behind it. Offsets in
// these tests count from the package, so package offset 0x184 is array offset 0x188.
const uint8_t *FormPackage () { return TarnelConfigPageVfrBin + 4; }
const uint8_t *StringPackage () { return TarnelDxeStrings + 4; }

std::vector<uint8_t> Bytes (const uint8_t *At, size_t Size) { return std::vector<uint8_t> (At, At + Size); }

// Opcode at a package offset, found by the walk (not by jumping there).
const uint8_t *OpcodeAt (size_t Offset)
{
  // Only an offset where the walk really lands is accepted. One that falls inside an opcode
  // matches nothing, even if the bytes there happen to look plausible.
  for (const OPCODE &Op : WalkForm (FormPackage ()).Opcodes) {
    if (Op.Offset == Offset) {
      return FormPackage () + Offset;
    }
  }
  // ADD_FAILURE does not stop the test, so the caller goes on reading. The 64 zero bytes give it
  // something to read: the furthest any caller reaches is byte 38, in the form set opcode.
  ADD_FAILURE () << "no opcode starts at package offset 0x" << std::hex << Offset;
  static const uint8_t None[64] = {};
  return None;
}

// ---------------------------------------------------------------------------------------------
// Form package

TEST (FormArray, LengthFieldsAndHeader)
{
  EXPECT_EQ (Le32 (TarnelConfigPageVfrBin), 0x188u);
  EXPECT_EQ (PackageHeader (FormPackage ()).Length, 0x184u);
  EXPECT_EQ (PackageHeader (FormPackage ()).Type, 0x02);   // EFI_HII_PACKAGE_FORMS
  // The leading length counts its own four bytes, the package length does not: 0x184 + 4 = 0x188.
  EXPECT_EQ (Le32 (TarnelConfigPageVfrBin), PackageHeader (FormPackage ()).Length + 4);
}

TEST (FormArray, EveryOpcodeAtItsOffsetWithBalancedScopes)
{
  // Length and Scope share the opcode's second byte: the low seven bits are the length and the top
  // bit opens a scope. The form set, 39 bytes with a scope, therefore has 0xA7 there.
  struct ROW { size_t Offset; uint8_t Op; uint8_t Length; bool Scope; int Depth; };
  // The rows are contiguous, each offset being the previous one plus its length: 0x004 + 39 =
  // 0x02B. A change in one opcode's size moves every row below it, and the offsets used in the
  // other form tests too. The walk lowers the depth before it records an end opcode, so an end
  // stands at the same depth as the opcode it closes.
  const ROW Expected[] = {
    { 0x004, 0x0E, 39, true,  0 },   // form set
    { 0x02B, 0x5C,  6, false, 1 },   // default store, standard
    { 0x031, 0x5C,  6, false, 1 },   // default store, manufacturing
    { 0x037, 0x24, 33, false, 1 },   // varstore ApeiConfig
    { 0x058, 0x25, 20, false, 1 },   // name/value varstore
    { 0x06C, 0x01,  6, true,  1 },   // form
    { 0x072, 0x02,  7, true,  2 },   // subtitle
    { 0x079, 0x29,  2, false, 2 },
    { 0x07B, 0x02,  7, true,  2 },   // subtitle (blank)
    { 0x082, 0x29,  2, false, 2 },
    { 0x084, 0x05, 17, true,  2 },   // one-of APEI Support
    { 0x095, 0x09,  7, false, 3 },
    { 0x09C, 0x09,  7, false, 3 },
    { 0x0A3, 0x29,  2, false, 2 },
    { 0x0A5, 0x19,  2, true,  2 },   // gray-out-if
    { 0x0A7, 0x12,  6, false, 3 },
    { 0x0AD, 0x05, 20, true,  3 },   // one-of APEI Error Injection
    { 0x0C1, 0x09,  8, false, 4 },
    { 0x0C9, 0x09,  8, false, 4 },
    { 0x0D1, 0x09,  8, false, 4 },
    { 0x0D9, 0x09,  8, false, 4 },
    { 0x0E1, 0x09,  8, false, 4 },
    { 0x0E9, 0x09,  8, false, 4 },
    { 0x0F1, 0x09,  8, false, 4 },
    { 0x0F9, 0x29,  2, false, 3 },
    { 0x0FB, 0x29,  2, false, 2 },
    { 0x0FD, 0x19,  2, true,  2 },   // gray-out-if
    { 0x0FF, 0x12,  6, false, 3 },
    { 0x105, 0x05, 17, true,  3 },   // one-of Defrag Level
    { 0x116, 0x09,  7, false, 4 },
    { 0x11D, 0x09,  7, false, 4 },
    { 0x124, 0x09,  7, false, 4 },
    { 0x12B, 0x09,  7, false, 4 },
    { 0x132, 0x29,  2, false, 3 },
    { 0x134, 0x29,  2, false, 2 },
    { 0x136, 0x19,  2, true,  2 },   // gray-out-if
    { 0x138, 0x12,  6, false, 3 },
    { 0x13E, 0x05, 17, true,  3 },   // one-of APEI UEFI Revision
    { 0x14F, 0x09,  7, false, 4 },
    { 0x156, 0x09,  7, false, 4 },
    { 0x15D, 0x29,  2, false, 3 },
    { 0x15F, 0x29,  2, false, 2 },
    { 0x161, 0x0A,  2, true,  2 },   // suppress-if
    { 0x163, 0x46,  2, false, 3 },
    { 0x165, 0x07, 17, true,  3 },   // numeric MyNameValue0
    { 0x176, 0x5B,  6, false, 4 },
    { 0x17C, 0x29,  2, false, 3 },
    { 0x17E, 0x29,  2, false, 2 },
    { 0x180, 0x29,  2, false, 1 },   // closes the form
    { 0x182, 0x29,  2, false, 0 },   // closes the form set
  };

  FORM_WALK Walk = WalkForm (FormPackage ());
  EXPECT_FALSE (Walk.Broken);
  // The walk stops exactly here only if the last opcode, at 0x182 and two bytes long, ends on the
  // package length.
  EXPECT_EQ (Walk.EndOffset, 0x184u);
  EXPECT_EQ (Walk.FinalDepth, 0);
  // This has to be an ASSERT, because the loop below indexes the walk's opcodes by the size of the
  // expected table.
  ASSERT_EQ (Walk.Opcodes.size (), std::size (Expected));
  for (size_t Index = 0; Index < std::size (Expected); Index++) {
    const OPCODE &Got = Walk.Opcodes[Index];
    const ROW    &Row = Expected[Index];
    SCOPED_TRACE (testing::Message () << "opcode " << Index << " expected at 0x" << std::hex << Row.Offset);
    EXPECT_EQ (Got.Offset, Row.Offset);
    EXPECT_EQ (Got.Op, Row.Op);
    EXPECT_EQ (Got.Length, Row.Length);
    EXPECT_EQ (Got.Scope, Row.Scope);
    EXPECT_EQ (Got.Depth, Row.Depth);
  }
}

TEST (FormArray, FormSetStoresAndForm)
{
  const uint8_t *FormSet = OpcodeAt (0x004);
  EXPECT_EQ (Bytes (FormSet + 2, 16), FORMSET_GUID);
  EXPECT_EQ (Le16 (FormSet + 18), 0x0002);   // title
  EXPECT_EQ (Le16 (FormSet + 20), 0x0003);   // help
  // The class GUIDs follow this count, so one of them makes the opcode 23 + 16 = 39 bytes long,
  // the length found by the walk.
  EXPECT_EQ (FormSet[22], 0x01);             // one class GUID
  EXPECT_EQ (Bytes (FormSet + 23, 16), CLASS_GUID);

  struct DEFAULT_STORE { size_t Offset; uint16_t Name; uint16_t Id; };
  for (const DEFAULT_STORE &Store : { DEFAULT_STORE{ 0x02B, 0, 0 }, DEFAULT_STORE{ 0x031, 0, 1 } }) {
    const uint8_t *Op = OpcodeAt (Store.Offset);
    EXPECT_EQ (Le16 (Op + 2), Store.Name);
    EXPECT_EQ (Le16 (Op + 4), Store.Id);
  }

  const uint8_t *VarStore = OpcodeAt (0x037);
  EXPECT_EQ (Bytes (VarStore + 2, 16), VARIABLE_GUID);
  EXPECT_EQ (Le16 (VarStore + 18), 0x1001);
  // The four one-ofs fill these five bytes without gaps: one byte at offset 0, two at 1, one at 3
  // and one at 4. A new question in this store needs a larger size here.
  EXPECT_EQ (Le16 (VarStore + 20), 5);
  // The explicit count of 11 takes in the terminating zero, which a plain string comparison would
  // leave out. With it the opcode ends at 22 + 11 = 33 bytes.
  EXPECT_EQ (std::string (reinterpret_cast<const char *> (VarStore + 22), 11), std::string ("ApeiConfig", 11));

  const uint8_t *NameValue = OpcodeAt (0x058);
  EXPECT_EQ (Le16 (NameValue + 2), 0x0001);
  EXPECT_EQ (Bytes (NameValue + 4, 16), VARIABLE_GUID);

  const uint8_t *Form = OpcodeAt (0x06C);
  EXPECT_EQ (Le16 (Form + 2), 0x0011);
  EXPECT_EQ (Le16 (Form + 4), 0x0002);

  struct SUBTITLE { size_t Offset; uint16_t Prompt; };
  for (const SUBTITLE &Subtitle : { SUBTITLE{ 0x072, 0x0006 }, SUBTITLE{ 0x07B, 0x001C } }) {
    const uint8_t *Op = OpcodeAt (Subtitle.Offset);
    EXPECT_EQ (Le16 (Op + 2), Subtitle.Prompt);
    EXPECT_EQ (Le16 (Op + 4), 0);
    EXPECT_EQ (Op[6], 0);
  }
}

TEST (FormArray, Questions)
{
  // VarStoreInfo depends on the store. In buffer store 0x1001 it is a byte offset; in name/value
  // store 0x0001 it is the string ID of the name, here 0x001B, "MyNameValue0". Width is not a
  // field of the opcode but follows from the low two bits of Flags: 0x10 gives 1 byte, 0x11 gives
  // 2.
  struct QUESTION {
    size_t    Offset;
    uint16_t  Prompt, Help, QuestionId, VarStoreId, VarStoreInfo;
    uint8_t   QuestionFlags, Flags;
    size_t    Width;
    uint64_t  Min, Max, Step;
  };
  // For the one-ofs, Max is the largest option value, such as 0x100 for error injection, so adding
  // a higher option means changing it as well.
  const QUESTION Expected[] = {
    { 0x084, 0x0004, 0x0005, 0x0001, 0x1001, 0, 0x00, 0x10, 1, 0, 1, 0 },
    { 0x0AD, 0x000F, 0x0010, 0x0002, 0x1001, 1, 0x00, 0x11, 2, 0, 0x100, 0 },
    { 0x105, 0x0009, 0x000A, 0x0003, 0x1001, 3, 0x00, 0x10, 1, 0, 3, 0 },
    { 0x13E, 0x0017, 0x0018, 0x0004, 0x1001, 4, 0x10, 0x10, 1, 0, 1, 0 },
    { 0x165, 0x001B, 0x001B, 0x3001, 0x0001, 0x001B, 0x04, 0x10, 1, 0, 0xFF, 0 },
  };
  for (const QUESTION &Q : Expected) {
    SCOPED_TRACE (testing::Message () << "question 0x" << std::hex << Q.QuestionId);
    const uint8_t *Op = OpcodeAt (Q.Offset);
    EXPECT_EQ (Le16 (Op + 2), Q.Prompt);
    EXPECT_EQ (Le16 (Op + 4), Q.Help);
    EXPECT_EQ (Le16 (Op + 6), Q.QuestionId);
    EXPECT_EQ (Le16 (Op + 8), Q.VarStoreId);
    EXPECT_EQ (Le16 (Op + 10), Q.VarStoreInfo);
    EXPECT_EQ (Op[12], Q.QuestionFlags);
    EXPECT_EQ (Op[13], Q.Flags);
    // Min, Max and Step are packed at the question's own width, so their places move with it. At
    // width 2 they stand at 14, 16 and 18 and the opcode is 20 bytes long; at width 1 they stand
    // at 14, 15 and 16 and it is 17.
    EXPECT_EQ (Le (Op + 14, Q.Width), Q.Min);
    EXPECT_EQ (Le (Op + 14 + Q.Width, Q.Width), Q.Max);
    EXPECT_EQ (Le (Op + 14 + 2 * Q.Width, Q.Width), Q.Step);
  }
}

TEST (FormArray, Options)
{
  struct OPTION { size_t Offset; uint16_t Text; uint8_t Flags; uint8_t Type; uint32_t Value; };
  // Flag 0x10 marks the standard default, and each one-of has exactly one option carrying it. The
  // 16-bit options also repeat their type in the low bits, which is why their flags read 0x01 or
  // 0x11.
  const OPTION Expected[] = {
    { 0x095, 0x0008, 0x00, 0, 0 },      { 0x09C, 0x0007, 0x10, 0, 1 },
    { 0x0C1, 0x0008, 0x11, 1, 0x0000 }, { 0x0C9, 0x0011, 0x01, 1, 0x0008 },
    { 0x0D1, 0x0012, 0x01, 1, 0x0010 }, { 0x0D9, 0x0013, 0x01, 1, 0x0020 },
    { 0x0E1, 0x0014, 0x01, 1, 0x0040 }, { 0x0E9, 0x0015, 0x01, 1, 0x0080 },
    { 0x0F1, 0x0016, 0x01, 1, 0x0100 },
    { 0x116, 0x000B, 0x10, 0, 0 },      { 0x11D, 0x000C, 0x00, 0, 1 },
    { 0x124, 0x000D, 0x00, 0, 2 },      { 0x12B, 0x000E, 0x00, 0, 3 },
    { 0x14F, 0x0019, 0x10, 0, 0 },      { 0x156, 0x001A, 0x00, 0, 1 },
  };
  for (const OPTION &O : Expected) {
    SCOPED_TRACE (testing::Message () << "option at 0x" << std::hex << O.Offset);
    const uint8_t *Op = OpcodeAt (O.Offset);
    EXPECT_EQ (Le16 (Op + 2), O.Text);
    EXPECT_EQ (Op[4], O.Flags);
    EXPECT_EQ (Op[5], O.Type);
    // The type gives the value's width as a power of two: type 0 is one byte, making a 7-byte
    // option, and type 1 is two bytes, making an 8-byte one.
    EXPECT_EQ (Le (Op + 6, (size_t)1 << O.Type), O.Value);
  }
}

TEST (FormArray, ConditionsAndDefault)
{
  // Each condition comes right after its gray-out-if and before the one-of it governs. Question
  // 0x0001 is the one-of at 0x084, and its value 0 is the option with text 0x0008, "Disable".
  for (size_t Offset : { 0x0A7, 0x0FF, 0x138 }) {
    const uint8_t *EqIdVal = OpcodeAt (Offset);
    EXPECT_EQ (Le16 (EqIdVal + 2), 0x0001) << "gray-out depends on APEI Support";
    EXPECT_EQ (Le16 (EqIdVal + 4), 0x0000) << "gray-out while it is Disable";
  }
  const uint8_t *Default = OpcodeAt (0x176);
  EXPECT_EQ (Le16 (Default + 2), 0x0000);
  EXPECT_EQ (Default[4], 0x00);
  EXPECT_EQ (Default[5], 0x00);
}

// What a browser derives from the form: the standard defaults of the buffer store, no
// manufacturing defaults, and the callback flag only on the hidden question.
TEST (FormArray, DefaultsAndFlagsAsTheBrowserSeesThem)
{
  // The 0xEE fill exposes any byte that no default option covers, since zero is itself an expected
  // default and would hide the gap.
  std::vector<uint8_t> StandardDefaults (5, 0xEE);
  size_t   Width  = 0;
  uint16_t Offset = 0;
  // An option does not name its question; it belongs to the question opcode last passed. The
  // walk's order is therefore essential, and every question has to set this flag anew.
  bool     InBufferOneOf = false;
  int      ManufacturingDefaults = 0;
  std::vector<uint16_t> CallbackQuestions;
  for (const OPCODE &Op : WalkForm (FormPackage ()).Opcodes) {
    const uint8_t *Bytes = FormPackage () + Op.Offset;
    if ((Op.Op == 0x05) || (Op.Op == 0x07)) {
      if (Bytes[12] & 0x04) {
        CallbackQuestions.push_back (Le16 (Bytes + 6));
      }
      // The numeric clears the flag, because its word at offset 10 is a string ID and must not be
      // used as an offset into the five defaults.
      InBufferOneOf = (Op.Op == 0x05) && (Le16 (Bytes + 8) == 0x1001);
      Width  = (size_t)1 << (Bytes[13] & 3);
      Offset = Le16 (Bytes + 10);
    } else if ((Op.Op == 0x09) && InBufferOneOf) {
      if (Bytes[4] & 0x20) {
        ManufacturingDefaults++;
      }
      if (Bytes[4] & 0x10) {
        for (size_t Index = 0; Index < Width; Index++) {
          // The option's little-endian bytes are copied as they would lie in the store. An offset
          // outside the five bytes makes at() throw, which fails the test instead of writing past
          // the vector.
          StandardDefaults.at (Offset + Index) = Bytes[6 + Index];
        }
      }
    } else if ((Op.Op == 0x5B) && (Le16 (Bytes + 2) == 0x0001)) {
      // A default can also come from its own opcode, where ID 1 means manufacturing. The one in
      // this form, at 0x176, has ID 0 and is not counted.
      ManufacturingDefaults++;
    }
  }
  // Byte 0 is 1 because Enable is the default of APEI Support. The other one-ofs default to 0,
  // error injection covering bytes 1 and 2.
  EXPECT_EQ (StandardDefaults, (std::vector<uint8_t>{ 0x01, 0x00, 0x00, 0x00, 0x00 }));
  EXPECT_EQ (ManufacturingDefaults, 0);
  EXPECT_EQ (CallbackQuestions, (std::vector<uint16_t>{ 0x3001 }));
}

// ---------------------------------------------------------------------------------------------
// String package

TEST (StringArray, LengthFieldsAndHeader)
{
  EXPECT_EQ (Le32 (TarnelDxeStrings), 0x583u);
  EXPECT_EQ (PackageHeader (StringPackage ()).Length, 0x57Fu);
  EXPECT_EQ (PackageHeader (StringPackage ()).Type, 0x04);   // EFI_HII_PACKAGE_STRINGS
  // The header is 46 fixed bytes plus the six of "en-US" with its zero. The string blocks follow
  // at once, so both fields hold 52.
  EXPECT_EQ (Le32 (StringPackage () + 4), 52u);              // HdrSize
  EXPECT_EQ (Le32 (StringPackage () + 8), 52u);              // StringInfoOffset
  EXPECT_EQ (Bytes (StringPackage () + 12, 32), std::vector<uint8_t> (32, 0));   // LanguageWindow
  EXPECT_EQ (Le16 (StringPackage () + 44), 0x0001);          // LanguageName: "English"
  EXPECT_EQ (Bytes (StringPackage () + 46, 6), (std::vector<uint8_t>{ 'e', 'n', '-', 'U', 'S', 0 }));
}

TEST (StringArray, ThirtyTwoStringsThenTheEndBlockAsLastByte)
{
  // String IDs start at 1, so the entry at index N has ID N + 1: "MyNameValue0" at index 26 is
  // 0x1B. The two adjacent literals form a single string, ID 5. The four empty strings at the end
  // are IDs 0x1D to 0x20, the ones the name table lists.
  const std::u16string Expected[] = {
    u"English",
    u"APEI Configuration",
    u"Configure APEI Setting",
    u"APEI Support",
    u"Disables/Enables ACPI Platform Error Interface(WHEA).  APEI extends existing hardware error reporting "
    u"mechanisms and brings them together as components of a coherent hardware error infrastructure.",
    u"ACPI Platform Error Interface",
    u"Enable",
    u"Disable",
    u"Defrag Level",
    u"Defrag ROM Level",
    u"ROM Space under 1/4",
    u"ROM Space under 1/3",
    u"ROM Space under 1/2",
    u"Every time When Error Occur",
    u"APEI Error Injection",
    u"Inject an error to test APEI feature",
    u"MEMORY_CE",
    u"MEMORY_UE_NON_FATAL",
    u"MEMORY_UE_FATAL",
    u"PCIE_CE",
    u"PCIE_UE_NON_FATAL",
    u"PCIE_UE_FATAL",
    u"APEI UEFI Revision",
    u"UEFI revision of APEI error format.",
    u"UEFI 2.2",
    u"UEFI 2.3.1",
    u"MyNameValue0",
    u" ",
    u"", u"", u"", u"",
  };
  STRING_WALK Walk = WalkStrings (StringPackage ());
  ASSERT_FALSE (Walk.Broken);
  ASSERT_EQ (Walk.Strings.size (), 32u);
  for (size_t Index = 0; Index < std::size (Expected); Index++) {
    EXPECT_TRUE (Walk.Strings[Index] == Expected[Index]) << "string ID 0x" << std::hex << Index + 1;
  }
  EXPECT_EQ (Walk.Strings[0x1C - 1].size (), 1u) << "string 0x1C is one blank, not empty";
  EXPECT_EQ (Walk.EndBlockOffset, 0x57Eu);
  EXPECT_EQ (Walk.EndBlockOffset + 1, PackageHeader (StringPackage ()).Length);
  // Package offset 0x57E is array offset 0x582, the last byte of the 0x583-byte array.
  EXPECT_EQ (TarnelDxeStrings[0x582], 0x00);
}

// ---------------------------------------------------------------------------------------------
// Name table, tags and layout

TEST (NameTable, FiveRecordsEndedByTheEmptyName)
{
  struct ROW { const char *Name; uint16_t Id; };
  const ROW Expected[] = {
    { "STR_OEM_BADGING_STR_ESC", 0x001D },
    { "STR_OEM_BADGING_STR_ESC_SELECT", 0x001E },
    { "STR_PXE_BOOT_BEFORE_STR", 0x001F },
    { "STR_PXE_BOOT_AFTER_STR", 0x0020 },
    { "", 0x0000 },
  };
  // The table is read as raw bytes because its records are packed: an 8-byte name pointer and a
  // 2-byte ID, 10 bytes apart. Five of them make the 0x32 bytes that the layout test expects.
  const uint8_t *Table = reinterpret_cast<const uint8_t *> (TarnelDxeStringsToIds);
  for (size_t Index = 0; Index < std::size (Expected); Index++) {
    const uint8_t *Record = Table + 10 * Index;
    const char    *Name   = reinterpret_cast<const char *> (Le64 (Record));
    // The closing record also needs a real pointer, to an empty string; a null one would not count
    // as the end here.
    ASSERT_NE (Name, nullptr) << "record " << Index;
    EXPECT_STREQ (Name, Expected[Index].Name);
    EXPECT_EQ (Le16 (Record + 8), Expected[Index].Id);
  }
}

// A tag right behind an array: signature, 0x01, the array's size, module and array names, then
// zeros to the next 16-byte boundary. Answers where the padding ends.
const uint8_t *CheckTag (const uint8_t *Array, uint32_t Size, const char *Signature, const char *ArrayName)
{
  // The tag is reached by address alone, so Size must be the array's exact size. Behind the 6-byte
  // signature and the 0x01 come four size bytes at offset 7, then the two zero-terminated names
  // from offset 11.
  const uint8_t *Tag = Array + Size;
  EXPECT_EQ (std::string (reinterpret_cast<const char *> (Tag), 6), Signature);
  EXPECT_EQ (Tag[6], 0x01);
  EXPECT_EQ (Le32 (Tag + 7), Size);
  EXPECT_EQ (Tag - Le32 (Tag + 7), Array) << "the size field leads back to the array";
  const char *Module = reinterpret_cast<const char *> (Tag + 11);
  EXPECT_STREQ (Module, "TarnelDxe");
  const char *Name = Module + strlen (Module) + 1;
  EXPECT_STREQ (Name, ArrayName);
  const uint8_t *Pad = reinterpret_cast<const uint8_t *> (Name + strlen (Name) + 1);
  // Alignment is judged by address, so a tag that already ends on a boundary has no padding. For
  // the strings, the names end at 0x583 + 11 + 10 + 17 = 0x5A9, and seven zeros lead to 0x5B0.
  while (reinterpret_cast<uintptr_t> (Pad) % 16 != 0) {
    EXPECT_EQ (*Pad, 0) << "padding after the " << Signature << " tag";
    Pad++;
  }
  return Pad;
}

TEST (Layout, TagsPaddingAndTheRecordBeforeTheNameTable)
{
  const uint8_t *AfterStrings = CheckTag (TarnelDxeStrings, 0x583, "$QUNI!", "TarnelDxeStrings");
  // A 16-byte record stands between the padding and the name table: the string array's size once
  // more, then twelve zeros. With the strings at offset 0 it starts at 0x5B0 and the table at
  // 0x5C0.
  EXPECT_EQ (Le32 (AfterStrings), 0x583u);
  EXPECT_EQ (Bytes (AfterStrings + 4, 12), std::vector<uint8_t> (12, 0));
  EXPECT_EQ (AfterStrings + 16, reinterpret_cast<const uint8_t *> (TarnelDxeStringsToIds));

  CheckTag (reinterpret_cast<const uint8_t *> (TarnelDxeStringsToIds), 0x32, "$QSID!", "TarnelDxeStringsToIds");
  CheckTag (TarnelConfigPageVfrBin, 0x188, "$QIFR!", "TarnelConfigPageVfrBin");
  EXPECT_EQ (reinterpret_cast<uintptr_t> (TarnelDxeStrings) % 16, 0u);
  EXPECT_EQ (reinterpret_cast<uintptr_t> (TarnelConfigPageVfrBin) % 16, 0u);
}

TEST (DevicePath, VendorNodeWithTheFormSetGuidThenTheEnd)
{
  // Each node starts with type, subtype and a little-endian length that includes this 4-byte
  // header: 4 + 16 = 20 for the vendor node. The end node is a bare header of 4, giving 24 bytes
  // in all.
  std::vector<uint8_t> Expected = { 0x01, 0x04, 20, 0 };
  Expected.insert (Expected.end (), FORMSET_GUID.begin (), FORMSET_GUID.end ());
  Expected.insert (Expected.end (), { 0x7F, 0xFF, 4, 0 });
  EXPECT_EQ (sizeof (mTarnelDevicePath), 24u);
  EXPECT_EQ (Bytes (reinterpret_cast<const uint8_t *> (&mTarnelDevicePath), 24), Expected);
}

}  // namespace
