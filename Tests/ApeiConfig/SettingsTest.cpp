// apeiconfig's view of the page against the driver itself: the defaults it writes, and which
// records its start-up accepts, each start on the emulated platform in a process of its own.
#include <gtest/gtest.h>

#include <Guid/TarnelConfig.h>

#include "ConfigUtility/TarnelDxe/HiiPackageBuilder.h"
#include "ConfigUtility/TarnelDxe/TarnelPage.h"
#include "Platform/Emulator/EmuTest.h"
#include "Tools/ApeiConfig/PageForm.h"

#include <string>
#include <vector>

using namespace ApeiConfig;

namespace {

PAGE_FORM LoadPage ()
{
  PAGE_FORM Form;
  TOOL_STATUS Status = ReadPage (Form);
  EXPECT_FALSE (Status.Failed ()) << Status.Why;
  return Form;
}

// What the driver's start does with a stored record: its status and the record afterwards.
struct START {
  bool                  Succeeded = false;
  std::vector<uint8_t>  After;
};

START StartOver (const std::vector<uint8_t> &Stored)
{
  START Start;
  Emu::CHILD_RESULT Result = Emu::RunInChild ([&] {
    if (!Stored.empty ()) {
      Emu::PutVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid, TARNEL_VARIABLE_ATTRIBUTES, Stored);
    }
    std::printf ("start=%s\n", EFI_ERROR (Emu::StartModule ()) ? "failed" : "succeeded");
  });
  EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << Result;
  Start.Succeeded = Result.Output.find ("start=succeeded") != std::string::npos;
  for (const Emu::VARIABLE &Variable : Result.NonVolatile) {
    if (Variable.Name == std::u16string (TARNEL_VARIABLE_NAME)) {
      Start.After = Variable.Data;
    }
  }
  return Start;
}

std::string Hex (const std::vector<uint8_t> &Bytes)
{
  std::string Text;
  for (uint8_t Byte : Bytes) {
    char Pair[4];
    std::snprintf (Pair, sizeof (Pair), " %02x", Byte);
    Text += Pair;
  }
  return Text;
}

const SETTING &Named (const PAGE_FORM &Form, const std::string &Name)
{
  for (const SETTING &Setting : Form.Settings) {
    if (Setting.Name == Name) {
      return Setting;
    }
  }
  ADD_FAILURE () << "no setting " << Name;
  return Form.Settings.front ();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The page as the command reads it

TEST (ApeiConfigPage, ReadsTheFourSettingsOfTheRecord)
{
  PAGE_FORM Form = LoadPage ();
  EXPECT_EQ (Form.VariableName, "ApeiConfig");
  EXPECT_EQ (Form.RecordSize, sizeof (TARNEL_CONFIGURATION));
  EXPECT_EQ (std::memcmp (Form.VariableGuid, &gTarnelVariableGuid, sizeof (EFI_GUID)), 0);
  struct { const char *Name; size_t Offset, Width, Choices; } Want[] = {
    { "APEI Support", 0, 1, 2 }, { "APEI Error Injection", 1, 2, 7 }, { "Defrag Level", 3, 1, 4 }, { "APEI UEFI Revision", 4, 1, 2 },
  };
  ASSERT_EQ (Form.Settings.size (), std::size (Want));
  for (size_t Index = 0; Index < std::size (Want); Index++) {
    EXPECT_EQ (Form.Settings[Index].Name, Want[Index].Name);
    EXPECT_EQ (Form.Settings[Index].Offset, Want[Index].Offset) << Want[Index].Name;
    EXPECT_EQ (Form.Settings[Index].Width, Want[Index].Width) << Want[Index].Name;
    EXPECT_EQ (Form.Settings[Index].Choices.size (), Want[Index].Choices) << Want[Index].Name;
  }
  EXPECT_EQ (Named (Form, "Defrag Level").Choices[2].Text, "ROM Space under 1/2");
  EXPECT_EQ (Named (Form, "APEI Error Injection").Choices[6].Value, 0x100u);
  // The three that only matter with APEI on are grayed out while "APEI Support" is Disable.
  const SETTING &Support = Named (Form, "APEI Support");
  EXPECT_FALSE (Support.GrayOut.has_value ());
  for (const char *Name : { "APEI Error Injection", "Defrag Level", "APEI UEFI Revision" }) {
    const SETTING &Setting = Named (Form, Name);
    ASSERT_TRUE (Setting.GrayOut.has_value ()) << Name;
    EXPECT_EQ (Setting.GrayOut->QuestionId, Support.QuestionId) << Name;
    EXPECT_EQ (Setting.GrayOut->Value, 0u) << Name;
  }
}

TEST (ApeiConfigPage, DefaultsAreWhatTheDriverWritesOnAFirstBoot)
{
  START First = StartOver ({});
  EXPECT_TRUE (First.Succeeded);
  EXPECT_EQ (Hex (DefaultRecord (LoadPage ())), Hex (First.After));
}

// Every value the command writes, the next start accepts; every other value of a setting, it
// refuses, and so does the command. Each record differs from the defaults in one setting.
TEST (ApeiConfigPage, RefusesExactlyWhatTheDriverRefuses)
{
  PAGE_FORM Form = LoadPage ();
  for (const SETTING &Setting : Form.Settings) {
    std::vector<uint64_t> Values;
    for (const CHOICE &Choice : Setting.Choices) {
      Values.push_back (Choice.Value);
    }
    // Next to each choice, the largest value of the width, and one between two choices.
    uint64_t Largest = (Setting.Width == 8) ? ~0ull : ((1ull << (8 * Setting.Width)) - 1);
    for (uint64_t Other : { Setting.Choices.back ().Value + 1, Largest, (Setting.Choices[0].Value + Setting.Choices[1].Value) / 2 + 1 }) {
      if (ChoiceOf (Setting, Other) == nullptr) {
        Values.push_back (Other);
      }
    }
    for (uint64_t Value : Values) {
      std::vector<uint8_t> Record = DefaultRecord (Form);
      SetFieldValue (Setting, Record, Value);
      bool  Refused = !Problems (Form, Record).empty ();
      START Start   = StartOver (Record);
      EXPECT_EQ (Refused, !Start.Succeeded) << Setting.Name << " = " << Value << ":" << Hex (Record);
      EXPECT_EQ (Refused, ChoiceOf (Setting, Value) == nullptr) << Setting.Name << " = " << Value;
      // Whatever the start decides, it leaves a record of the right size alone.
      EXPECT_EQ (Hex (Start.After), Hex (Record)) << Setting.Name << " = " << Value;
    }
  }
}

// Records of another size: a longer one is not refused, the driver puts the defaults in its
// place; a shorter one is checked as the page serves it, zeros past its end.
TEST (ApeiConfigPage, RecordsOfAnotherSizeAsTheDriverTakesThem)
{
  PAGE_FORM Form = LoadPage ();
  struct { std::vector<uint8_t> Stored; bool Refused; } Cases[] = {
    { { 0x02, 0x00, 0x00, 0x00, 0x00, 0x00 }, false },
    { { 0x01, 0x00, 0x00, 0x07, 0x00, 0x09, 0x09 }, false },
    { { 0x02, 0x00, 0x00 }, true },
    { { 0x01, 0x07, 0x00 }, true },
    { { 0x01, 0x07 }, true },      // Error Injection reaches past the stored bytes: served as 0x0007
    { { 0x01, 0x08 }, false },
    { { 0x01, 0x00, 0x00, 0x07 }, true },
    { { 0x00 }, false },
  };
  for (const auto &Case : Cases) {
    START Start = StartOver (Case.Stored);
    EXPECT_EQ (!Problems (Form, Case.Stored).empty (), Case.Refused) << Hex (Case.Stored);
    EXPECT_EQ (Start.Succeeded, !Case.Refused) << Hex (Case.Stored);
    EXPECT_EQ (SizeNote (Form, Case.Stored.size ()).empty (), false) << Hex (Case.Stored);
    if (Case.Stored.size () > Form.RecordSize) {
      EXPECT_EQ (Hex (Start.After), Hex (DefaultRecord (Form))) << Hex (Case.Stored);
    }
  }
  EXPECT_TRUE (SizeNote (Form, Form.RecordSize).empty ());
}

// ---------------------------------------------------------------------------------------------
// Name=Value

TEST (ApeiConfigAssign, TakesTheTextsAndNumbersThePageHas)
{
  PAGE_FORM Form = LoadPage ();
  struct { std::vector<std::string> Assignments; std::vector<uint8_t> Want; } Cases[] = {
    { { "Defrag Level=ROM Space under 1/2" }, { 0x01, 0x00, 0x00, 0x02, 0x00 } },
    { { "APEI Support=Disable", "APEI Error Injection=MEMORY_UE_FATAL", "Defrag Level=2", "APEI UEFI Revision=UEFI 2.3.1" },
      { 0x00, 0x20, 0x00, 0x02, 0x01 } },
    { { "APEI Error Injection=0x100" }, { 0x01, 0x00, 0x01, 0x00, 0x00 } },
    { { "APEI Error Injection=256" }, { 0x01, 0x00, 0x01, 0x00, 0x00 } },
    { { "apei support=disable" }, { 0x00, 0x00, 0x00, 0x00, 0x00 } },
    // The last word on a setting counts.
    { { "Defrag Level=1", "Defrag Level=Every time When Error Occur" }, { 0x01, 0x00, 0x00, 0x03, 0x00 } },
  };
  for (const auto &Case : Cases) {
    std::vector<uint8_t> Record = DefaultRecord (Form);
    TOOL_STATUS Status = Assign (Form, Record, Case.Assignments);
    EXPECT_FALSE (Status.Failed ()) << Case.Assignments[0] << ": " << Status.Why;
    EXPECT_EQ (Hex (Record), Hex (Case.Want)) << Case.Assignments[0];
  }
}

TEST (ApeiConfigAssign, RefusesUnknownNamesAndValuesSayingWhatThereIs)
{
  PAGE_FORM Form = LoadPage ();
  struct { std::vector<std::string> Assignments; std::string Want; } Cases[] = {
    { { "Defrag=1" }, "no setting \"Defrag\"; the settings are: APEI Support, APEI Error Injection, Defrag Level, APEI UEFI Revision" },
    { { "Defrag Level=7" }, "Defrag Level has no value \"7\"; its values are: ROM Space under 1/4 (0), ROM Space under 1/3 (1), "
                            "ROM Space under 1/2 (2), Every time When Error Occur (3)" },
    { { "APEI Support=On" }, "APEI Support has no value \"On\"; its values are: Disable (0), Enable (1)" },
    { { "APEI Error Injection=9" }, "APEI Error Injection has no value \"9\"" },
    { { "APEI Error Injection=010" }, "APEI Error Injection has no value \"010\"" },   // no octal: 10 is no choice
    { { "APEI Support=" }, "APEI Support has no value \"\"" },
    { { "APEI Support" }, "\"APEI Support\" is no Name=Value" },
    // One bad assignment among good ones changes nothing.
    { { "APEI Support=Disable", "Defrag Level=9" }, "Defrag Level has no value \"9\"" },
  };
  for (const auto &Case : Cases) {
    std::vector<uint8_t> Record = DefaultRecord (Form);
    TOOL_STATUS Status = Assign (Form, Record, Case.Assignments);
    EXPECT_NE (Status.Why.find (Case.Want), std::string::npos) << Status.Why;
    EXPECT_EQ (Hex (Record), Hex (DefaultRecord (Form))) << Case.Assignments.back ();
  }
}

// ---------------------------------------------------------------------------------------------
// Forms the command does not check as the driver would are refused, not read halfway.

namespace {

using namespace HiiBuild;

constexpr EFI_GUID STORE_GUID = TARNEL_VARIABLE_GUID;

template <typename... QUESTIONS>
constexpr auto TestForm (QUESTIONS... Questions)
{
  return PackageArray (FormPackage (FormSet (
    { .Guid = TARNEL_FORMSET_GUID, .Title = 1, .Help = 1, .ClassGuid = TARNEL_FORMSET_CLASS_GUID },
    VarStore (STORE_GUID, 0x1001, 5, u"ApeiConfig"),
    Form (1, 1, Questions...))));
}

constexpr auto SupportOneOf ()
{
  return OneOf ({ .Prompt = 1, .Help = 1, .QuestionId = 1 }, BufferField<UINT8> (0x1001, 0), Option (1, 0), Option (1, 1));
}

std::string Text (uint16_t) { return "Question"; }

template <typename BUILD>
TOOL_STATUS ReadBuilt (const BUILD &Build)
{
  WRITER<4096> Writer;
  Build (Writer);
  PAGE_FORM Form;
  return ReadForm (Writer.Bytes, "ApeiConfig", Text, Form);
}

}  // namespace

TEST (ApeiConfigPage, RefusesFormsItWouldNotCheckAsTheDriverDoes)
{
  EXPECT_FALSE (ReadBuilt (TestForm (SupportOneOf ())).Failed ());
  struct { TOOL_STATUS Status; const char *Want; } Cases[] = {
    { ReadBuilt (TestForm (SupportOneOf (), Numeric ({ .Prompt = 1, .Help = 1, .QuestionId = 2 }, BufferField<UINT8> (0x1001, 1),
                                                     RANGE{ .Min = 0, .Max = 9 }))),
      "a question on the record that is not a one-of" },
    { ReadBuilt (TestForm (SuppressIf (True (), SupportOneOf ()))), "stands under a condition the command does not check" },
    { ReadBuilt (TestForm (GrayOutIf (True (), SupportOneOf ()))), "stands under a condition the command does not check" },
    { ReadBuilt (TestForm (OneOf ({ .Prompt = 1, .Help = 1, .QuestionId = 3 }, BufferField<UINT16> (0x1001, 4), Option (1, 0)))),
      "lies past the record's end" },
  };
  for (const auto &Case : Cases) {
    EXPECT_NE (Case.Status.Why.find (Case.Want), std::string::npos) << Case.Status.Why;
  }
  // A question of another store, hidden or not, is none of the command's business.
  EXPECT_FALSE (ReadBuilt (TestForm (SupportOneOf (), SuppressIf (True (), Numeric ({ .Prompt = 1, .Help = 1, .QuestionId = 4 },
                                                                                    NameValue<UINT8> (0x0001, 1),
                                                                                    RANGE{ .Min = 0, .Max = 9 }))))
                 .Failed ());
}
