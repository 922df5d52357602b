// Validation and defaults driven by registered forms: HiiValidateSettings and HiiSetToDefaults
// over the emulated routing, with test drivers owning the stores, on small fixture forms and on
// the APEI page's own form.
#include "Tests/HiiConfig/HiiFixture.h"

#include <gmock/gmock.h>

#include <Guid/TarnelConfig.h>
#include <Library/HiiLib.h>

#include "ConfigUtility/TarnelDxe/TarnelPage.h"
#include "Library/UefiHiiLib/HiiLibInternal.h"
#include "Tests/Support/SourceLine.h"

#include <functional>
#include <memory>
#include <optional>

namespace {

using namespace HiiTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The varstore id that Form declares and its questions refer to. The raw opcodes further down
// spell it as the bytes 0x10, 0.
constexpr UINT16   kStore     = 0x10;

// Driver creates the owner of a store, Form builds the package that describes it, and
// ValidateStore joins the two and runs the library's check. Tests that need several stores,
// partial requests or defaults call the pieces themselves.
class Validate : public HiiFixture {
protected:
  // A new driver with a device path of its own, owning the buffer store "S" of kStoreGuid.
  TEST_DRIVER &Driver (const BYTES &Store, const TEXT &Name = u"S")
  {
    // All these drivers share one store GUID and by default one name, so the device path is what
    // tells them apart in a configuration header. The number of drivers made so far goes into the
    // GUID: 0x5eed0000 for the first, 0x5eed0001 for the second.
    EFI_GUID PathGuid = { 0x5eed0000u + (UINT32)mDrivers.size (), 0, 0, { 1, 2, 3, 4, 5, 6, 7, 8 } };
    mDrivers.push_back (std::make_unique<TEST_DRIVER> (PathGuid, kStoreGuid, Name, Store));
    return *mDrivers.back ();
  }

  // A form set with the store as varstore and Questions inside one form.
  static BYTES Form (const std::function<void (IFR &)> &Questions, UINT16 StoreSize = 8)
  {
    IFR Ifr;
    // Default store 0 is the only one declared here. Tests that ask for class 1 rely on that to
    // find no defaults.
    Ifr.FormSet (kListGuid).DefaultStore (0).VarStore (kStoreGuid, kStore, StoreSize, "S").Form (1);
    Questions (Ifr);
    // The first End closes the form and the second the form set; the order of the calls sets the
    // nesting.
    Ifr.End ().End ();
    return Ifr.Package ();
  }

  // Registers Form for a new driver holding Store and validates the store.
  bool ValidateStore (const BYTES &FormPackage, const BYTES &Store)
  {
    TEST_DRIVER &Owner = Driver (Store);
    Owner.Register (PackageList (kListGuid, { FormPackage }));
    // The header names the store without any elements, which asks for the whole of it. It is kept
    // in a variable because the library takes a pointer to writable text.
    TEXT Header = Owner.Header ();
    return HiiValidateSettings (Header.data ());
  }

  // The drivers live as long as the test. Holding them by pointer keeps the references returned by
  // Driver valid when the vector grows.
  std::vector<std::unique_ptr<TEST_DRIVER>> mDrivers;
};

// Stands in for the routing protocol while it lives: counts GetAltConfig calls and, when given a
// text, answers ExtractConfig with it; everything else goes to the platform's protocol.
class ROUTING_SPY {
public:
  // The protocol table is copied and two of its entries are replaced, so the other calls reach the
  // platform's functions directly. The old pointer has to be saved before the global is
  // redirected, or neither forwarding nor the destructor could find it.
  explicit ROUTING_SPY (std::optional<TEXT> Results = std::nullopt) : mResults (Results)
  {
    mSaved                  = gHiiConfigRouting;
    mProtocol               = *gHiiConfigRouting;
    mProtocol.ExtractConfig = Extract;
    mProtocol.GetAltConfig  = GetAltConfig;
    // Protocol functions get no context of the test's own, so they find the spy through this
    // static pointer. For that reason only one spy may be alive at a time.
    mSpy                    = this;
    gHiiConfigRouting       = &mProtocol;
  }
  // The tests put a spy in a block of its own so that the real protocol is back as soon as the
  // block ends.
  ~ROUTING_SPY () { gHiiConfigRouting = mSaved; }
  // The global points into this object, and a copy's destructor would put the old protocol back
  // while the first spy is still in use.
  ROUTING_SPY (const ROUTING_SPY &) = delete;
  ROUTING_SPY &operator= (const ROUTING_SPY &) = delete;

  UINTN  AltConfigCalls = 0;

private:
  static EFI_STATUS EFIAPI Extract (const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING Request, EFI_STRING *Progress, EFI_STRING *Results)
  {
    if (!mSpy->mResults) {
      // The saved protocol is passed as the instance too, so the platform's function works on its
      // own object and not on the copied table.
      return mSpy->mSaved->ExtractConfig (mSpy->mSaved, Request, Progress, Results);
    }
    *Progress = Request;
    *Results  = static_cast<EFI_STRING> (AllocateCopyPool ((mSpy->mResults->size () + 1) * sizeof (CHAR16), mSpy->mResults->c_str ()));
    // The text was copied to the pool with room for its terminator, because the receiver of the
    // results frees them. The leak checks in the malformed-results test count on this.
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetAltConfig (const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING Config, const EFI_GUID *Guid, const EFI_STRING Name,
                                         const EFI_DEVICE_PATH_PROTOCOL *Path, const UINT16 *Id, EFI_STRING *Result)
  {
    // The call is counted before it is forwarded, so failing calls count as well.
    mSpy->AltConfigCalls++;
    return mSpy->mSaved->GetAltConfig (mSpy->mSaved, Config, Guid, Name, Path, Id, Result);
  }

  static inline ROUTING_SPY         *mSpy;
  std::optional<TEXT>               mResults;
  EFI_HII_CONFIG_ROUTING_PROTOCOL   mProtocol;
  EFI_HII_CONFIG_ROUTING_PROTOCOL   *mSaved;
};

// ---------------------------------------------------------------------------------------------
// The walk, case by case

TEST_F (Validate, UnknownActionsAnswerFalseWithoutAsking)
{
  TEST_DRIVER &Owner = Driver ({ 0 });
  TEXT Header = Owner.Header ();
  EXPECT_FALSE (ApplyFormValueAction (Header.data (), 0, 0));
  EXPECT_FALSE (ApplyFormValueAction (Header.data (), 0, 3));
  EXPECT_FALSE (ApplyFormValueAction (nullptr, 0, 3));
  // The driver was never asked for its settings, so the action is turned down before any
  // configuration is extracted.
  EXPECT_THAT (Owner.Extracted, IsEmpty ());
}

// With lists of other drivers only, the store has no form here and is skipped. With no package list
// in the database at all, the listing of the lists finds none, and that is a failure.
TEST_F (Validate, StoreWithoutPackageListIsSkipped)
{
  TEST_DRIVER &Owner = Driver ({ 0xFF });
  TEXT Header = Owner.Header ();
  // The first pass has no package list at all. The second adds another driver's list with a form
  // for the same store GUID and name.
  for (bool Others : { false, true }) {
    if (Others) {
      Driver ({ 0xFF }).Register (PackageList (kListGuid, { Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 0); }) }));
    }
    // Both stores hold 0xFF, which the check box would refuse. True in the second pass therefore
    // shows that the other driver's form was not applied, and Others doubles as the expected
    // answer.
    EXPECT_EQ (HiiValidateSettings (Header.data ()), Others) << Others;
    EXPECT_EQ (HiiSetToDefaults (Header.data (), 0), Others) << Others;
  }
  // Two passes with two calls each: the owner is asked every time, even when no form turns up.
  // Nothing is routed, as there are no defaults without a form.
  EXPECT_EQ (Owner.Extracted.size (), 4u);
  EXPECT_THAT (Owner.Routed, IsEmpty ());
}

// A buffer not stored yet, checked against a registered form by the same rules: the questions within its
// bytes decide; one that lies beyond them is not read.
TEST_F (Validate, ABufferIsCheckedAgainstTheFormBeforeItIsStored)
{
  auto Questions = [] (IFR &Ifr) {
    // The four bytes are the one-of at 0, the numeric at 1 and 2, and the check box at 3. The
    // cases below shorten or spoil the buffer along these borders.
    Ifr.OneOf (kStore, 0, EFI_IFR_NUMERIC_SIZE_1).Option (0, EFI_IFR_TYPE_NUM_SIZE_8).Option (1, EFI_IFR_TYPE_NUM_SIZE_8).End ();
    Ifr.Numeric (kStore, 1, EFI_IFR_NUMERIC_SIZE_2, 10, 20).End ();
    Ifr.CheckBox (kStore, 3);
  };
  EFI_HII_HANDLE List = Driver ({ 0 }).Register (PackageList (kListGuid, { Form (Questions, 4) }));
  ASSERT_NE (List, nullptr);
  struct CASE {
    BYTES       Buffer;
    EFI_STATUS  Status;
  };
  // In { 1, 10, 0, 1 } the option is 1, the numeric 10 and the box 1, so it passes. With only { 1,
  // 9 } the numeric would need byte 2, which is not there, and its 9 goes unchecked. Adding the
  // third byte brings it within reach, and the same 9 is refused.
  const CASE Cases[] = {
    { { 1, 10, 0, 1 }, EFI_SUCCESS },
    { { 2, 10, 0, 1 }, EFI_INVALID_PARAMETER },     // no such option
    { { 0, 21, 0, 0 }, EFI_INVALID_PARAMETER },     // above the range
    { { 0, 20, 0, 2 }, EFI_INVALID_PARAMETER },     // a check box holds 0 or 1
    { { 1, 9, 0 }, EFI_INVALID_PARAMETER },         // below the range; the check box lies beyond
    { { 1, 9 }, EFI_SUCCESS },                      // the numeric reaches beyond the buffer: not read
    { { 7, 0x0F, 0, 9 }, EFI_INVALID_PARAMETER },
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ (HiiValidateBuffer (List, &kStoreGuid, u"S", Case.Buffer.data (), Case.Buffer.size ()), Case.Status)
      << ::testing::PrintToString (Case.Buffer);
  }
  // Another store's name matches no varstore of the form: nothing to check.
  const BYTES Bad = { 2, 0, 0, 2 };
  EXPECT_EQ (HiiValidateBuffer (List, &kStoreGuid, u"T", Bad.data (), Bad.size ()), EFI_SUCCESS);
  // The form cannot be read without memory.
  Emu::FailAllocation (1);
  // The same buffer would be invalid if the form were read. The different status shows that a lack
  // of memory is reported as such and not taken for a bad value.
  EXPECT_EQ (HiiValidateBuffer (List, &kStoreGuid, u"S", Bad.data (), Bad.size ()), EFI_OUT_OF_RESOURCES);
}

TEST_F (Validate, OneOfValueMustBeAnOption)
{
  auto Questions = [] (IFR &Ifr) {
    Ifr.OneOf (kStore, 2, EFI_IFR_NUMERIC_SIZE_2, 0, 0x100)
         .Option (0, EFI_IFR_TYPE_NUM_SIZE_16)
         .Option (0x8, EFI_IFR_TYPE_NUM_SIZE_16)
         .Option (0x100, EFI_IFR_TYPE_NUM_SIZE_16)
       .End ();
  };
  // The two bytes are one little-endian value: 0x00, 0x01 is 0x100 and an option. 0x08, 0x01 makes
  // 0x108, which is none, although each of its bytes also occurs in an option.
  const std::pair<BYTES, bool> Cases[] = {
    { { 0, 0, 0x00, 0x00 }, true },
    { { 0, 0, 0x08, 0x00 }, true },
    { { 0, 0, 0x00, 0x01 }, true },
    { { 0, 0, 0x09, 0x00 }, false },
    { { 0, 0, 0x08, 0x01 }, false },
  };
  for (const auto &[Store, Valid] : Cases) {
    BYTES Full = Store;
    Full.resize (8, 0);
    EXPECT_EQ (ValidateStore (Form (Questions), Full), Valid) << (int)Store[2] << " " << (int)Store[3];
  }
}

TEST_F (Validate, NumericRangeInTheQuestionsWidth)
{
  struct CASE {
    UINT8   SizeCode;
    UINT64  Min;
    UINT64  Max;
    UINT64  Stored;
    bool    Valid;
  };
  // For 0x0F14 a one-byte question sees 0x14, which is 20 and still in range. The 8-byte rows have
  // the top bit set and need an unsigned comparison: a signed one would take 0x7FFFFFFFFFFFFFFF to
  // be above the minimum.
  const CASE Cases[] = {
    { EFI_IFR_NUMERIC_SIZE_1, 10, 20, 9, false },
    { EFI_IFR_NUMERIC_SIZE_1, 10, 20, 10, true },
    { EFI_IFR_NUMERIC_SIZE_1, 10, 20, 20, true },
    { EFI_IFR_NUMERIC_SIZE_1, 10, 20, 21, false },
    { EFI_IFR_NUMERIC_SIZE_1, 10, 20, 0x0F14, true },   // only the question's own byte counts
    { EFI_IFR_NUMERIC_SIZE_2, 0x100, 0x200, 0x01FF, true },
    { EFI_IFR_NUMERIC_SIZE_2, 0x100, 0x200, 0x00FF, false },
    { EFI_IFR_NUMERIC_SIZE_4, 1, 0x80000000, 0x80000001, false },
    { EFI_IFR_NUMERIC_SIZE_8, 0x8000000000000000, 0xFFFFFFFFFFFFFFF0, 0x8000000000000001, true },
    { EFI_IFR_NUMERIC_SIZE_8, 0x8000000000000000, 0xFFFFFFFFFFFFFFF0, 0x7FFFFFFFFFFFFFFF, false },
    { EFI_IFR_NUMERIC_SIZE_8, 0x8000000000000000, 0xFFFFFFFFFFFFFFF0, 0xFFFFFFFFFFFFFFF1, false },
    { EFI_IFR_NUMERIC_SIZE_8, 0, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, true },
  };
  for (const CASE &Case : Cases) {
    BYTES Store;
    // All 8 bytes are stored whatever the question's width, so a check that reads too many of them
    // picks up the neighbours.
    PutLe (Store, Case.Stored, 8);
    Store.resize (16, 0);
    BYTES FormPackage = Form ([&] (IFR &Ifr) { Ifr.Numeric (kStore, 0, Case.SizeCode, Case.Min, Case.Max).End (); }, 16);
    EXPECT_EQ (ValidateStore (FormPackage, Store), Case.Valid) << "size " << (int)Case.SizeCode << " value " << Case.Stored;
  }
}

TEST_F (Validate, CheckBoxHoldsZeroOrOne)
{
  // 0x80 has its low bit clear, so a check of that bit alone would let it through; the whole byte
  // has to be 0 or 1.
  for (UINT8 Value : { 0, 1, 2, 0x80 }) {
    BYTES FormPackage = Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 5); });
    BYTES Store (8, 0);
    Store[5] = Value;
    EXPECT_EQ (ValidateStore (FormPackage, Store), Value <= 1) << (int)Value;
  }
}

TEST_F (Validate, StringMustFitItsMaximumSize)
{
  // MaxSize 4 characters at offset 1 (unaligned): with its terminator the string takes up to 8 bytes.
  auto Questions = [] (IFR &Ifr) { Ifr.String (kStore, 1, 0, 4).End (); };
  // Characters go in from offset 1, two bytes each, so the second starts at byte 3. The zero fill
  // provides their high bytes and the terminator.
  auto Stored    = [] (const char16_t *Text) {
    BYTES Store (16, 0);
    for (UINTN Index = 0; Text[Index] != 0; Index++) {
      Store[1 + 2 * Index] = (UINT8)Text[Index];
    }
    return Store;
  };
  // Four characters fill all 8 bytes and leave the terminator outside, so MaxSize has to count it.
  EXPECT_FALSE (ValidateStore (Form (Questions, 16), Stored (u"abcd")));   // 10 bytes
  EXPECT_TRUE (ValidateStore (Form (Questions, 16), Stored (u"abc")));     // 8 bytes
  EXPECT_TRUE (ValidateStore (Form (Questions, 16), Stored (u"")));
}

TEST_F (Validate, QuestionsOutsideTheResponseAreNotExamined)
{
  // Byte 0 holds 7, which is no option, and byte 1 a valid 1. The result thus depends on whether
  // the request covers byte 0: the second one does not, while the bare header asks for the whole
  // store and does.
  TEST_DRIVER &Owner = Driver ({ 7, 1, 0, 0, 0, 0, 0, 0 });
  Owner.Register (PackageList (kListGuid, { Form ([] (IFR &Ifr) {
    Ifr.OneOf (kStore, 0, EFI_IFR_NUMERIC_SIZE_1).Option (0, 0).Option (1, 0).End ();
    Ifr.OneOf (kStore, 1, EFI_IFR_NUMERIC_SIZE_1).Option (0, 0).Option (1, 0).End ();
  }) }));
  TEXT Header = Owner.Header ();
  TEXT Second = Header + u"&OFFSET=1&WIDTH=1";
  TEXT Both   = Header + u"&OFFSET=0&WIDTH=2";
  EXPECT_TRUE (HiiValidateSettings (Second.data ()));
  EXPECT_FALSE (HiiValidateSettings (Both.data ()));
  EXPECT_FALSE (HiiValidateSettings (Header.data ()));
}

TEST_F (Validate, QuestionBeyondTheVarStoreIsRefused)
{
  // The varstore has 4 bytes, offsets 0 to 3, and the check box sits at 4. The driver's store is
  // longer and holds 0 there, so the refusal comes from the form's declared size and not from the
  // value.
  BYTES FormPackage = Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 4); }, 4);
  EXPECT_FALSE (ValidateStore (FormPackage, BYTES (8, 0)));
}

TEST_F (Validate, FormsOfOtherStoresAnswerTrue)
{
  const EFI_GUID Other = { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } };
  // Each form misses the store in one respect: the GUID, the name, the place of the declaration or
  // the id used by the question. "SS" and "S1" begin with the right name and "" is a prefix of it,
  // so a comparison that stops early would be caught.
  const std::pair<const char *, BYTES> Cases[] = {
    { "other GUID", IFR ().FormSet (kListGuid).VarStore (Other, kStore, 8, "S").Form (1).CheckBox (kStore, 0).End ().End ().Package () },
    { "other name", IFR ().FormSet (kListGuid).VarStore (kStoreGuid, kStore, 8, "SS").Form (1).CheckBox (kStore, 0).End ().End ().Package () },
    { "longer name", IFR ().FormSet (kListGuid).VarStore (kStoreGuid, kStore, 8, "S1").Form (1).CheckBox (kStore, 0).End ().End ().Package () },
    { "empty name", IFR ().FormSet (kListGuid).VarStore (kStoreGuid, kStore, 8, "").Form (1).CheckBox (kStore, 0).End ().End ().Package () },
    { "varstore after the form", IFR ().FormSet (kListGuid).Form (1).CheckBox (kStore, 0).End ().VarStore (kStoreGuid, kStore, 8, "S").End ().Package () },
    { "other varstore id", IFR ().FormSet (kListGuid).VarStore (kStoreGuid, kStore, 8, "S").Form (1).CheckBox (kStore + 1, 0).End ().End ().Package () },
  };
  for (const auto &[Why, FormPackage] : Cases) {
    // The nines would fail an examined check box, so true means that the question was passed over.
    EXPECT_TRUE (ValidateStore (FormPackage, { 9, 9, 9, 9, 9, 9, 9, 9 })) << Why;
  }
  // The same check box on the store itself is examined.
  EXPECT_FALSE (ValidateStore (Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 0); }), { 9, 9, 9, 9, 9, 9, 9, 9 }));
  // An EFI varstore with the same GUID and name is matched like a buffer varstore, so its check
  // box is examined too.
  EXPECT_FALSE (ValidateStore (IFR ().FormSet (kListGuid).VarStoreEfi (kStoreGuid, kStore, 8, "S").Form (1).CheckBox (kStore, 0).End ().End ().Package (),
                               { 9, 9, 9, 9, 9, 9, 9, 9 }));
}

// A name/value varstore of the same GUID beside the buffer store: it never stands for the buffer
// store, whichever of the two the form declares first, so the one-of's value 2 is refused.
TEST_F (Validate, ANameValueStoreOfTheSameGuidNeverStandsForTheBufferStore)
{
  auto Questions = [] (IFR &Ifr) {
    Ifr.OneOf (kStore, 0, EFI_IFR_NUMERIC_SIZE_1).Option (0, EFI_IFR_TYPE_NUM_SIZE_8).Option (1, EFI_IFR_TYPE_NUM_SIZE_8).End ();
  };
  for (bool NameValueFirst : { false, true }) {
    IFR Ifr;
    Ifr.FormSet (kListGuid);
    if (NameValueFirst) {
      Ifr.NameValueStore (kStoreGuid, 3).VarStore (kStoreGuid, kStore, 8, "S");
    } else {
      Ifr.VarStore (kStoreGuid, kStore, 8, "S").NameValueStore (kStoreGuid, 3);
    }
    Ifr.Form (1);
    Questions (Ifr);
    Ifr.End ().End ();
    const BYTES  Stored = { 2, 0, 0, 0, 0, 0, 0, 0 };
    TEST_DRIVER  &Owner = Driver (Stored);
    EFI_HII_HANDLE List = Owner.Register (PackageList (kListGuid, { Ifr.Package () }));
    TEXT Header = Owner.Header ();
    EXPECT_FALSE (HiiValidateSettings (Header.data ())) << "name/value first: " << NameValueFirst;
    EXPECT_EQ (HiiValidateBuffer (List, &kStoreGuid, u"S", Stored.data (), Stored.size ()), EFI_INVALID_PARAMETER)
      << "name/value first: " << NameValueFirst;
    const BYTES Valid = { 1, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ (HiiValidateBuffer (List, &kStoreGuid, u"S", Valid.data (), Valid.size ()), EFI_SUCCESS) << "name/value first: " << NameValueFirst;
  }
}

TEST_F (Validate, WholeDatabaseWithoutRequest)
{
  TEST_DRIVER &Good = Driver ({ 1, 0, 0, 0, 0, 0, 0, 0 });
  Good.Register (PackageList (kListGuid, { Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 0); }) }));
  // A null request stands for the settings of all registered drivers. One good driver passes, and
  // adding a second with a 3 in its check box turns the whole answer.
  EXPECT_TRUE (HiiValidateSettings (nullptr));
  TEST_DRIVER &Bad = Driver ({ 3, 0, 0, 0, 0, 0, 0, 0 });
  Bad.Register (PackageList (kListGuid, { Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 0); }) }));
  EXPECT_FALSE (HiiValidateSettings (nullptr));
}

// ---------------------------------------------------------------------------------------------
// Name/value storage

BYTES NameValueForm (const std::function<void (IFR &)> &Questions)
{
  IFR Ifr;
  // Questions of this store give the id 3 and, where a buffer question has its offset, the id of
  // the string that holds their name.
  Ifr.FormSet (kListGuid).NameValueStore (kStoreGuid, 3).Form (1);
  Questions (Ifr);
  Ifr.End ().End ();
  return Ifr.Package ();
}

TEST_F (Validate, NameValueQuestionsByTheirNames)
{
  struct CASE {
    const char                  *Why;
    std::map<TEXT, TEXT>        Values;
    bool                        Valid;
  };
  // Values are hexadecimal text: "0a" is 10 and above the maximum of 9. Nick has room for 3
  // characters with the terminator, so "AB" fits, "ABC" does not, and "AB" followed by its own
  // zero group is still 3. A question whose name is not in the response is not examined.
  const CASE Cases[] = {
    { "in range", { { u"Speed", u"05" }, { u"Nick", u"00410042" } }, true },
    { "out of range", { { u"Speed", u"0a" }, { u"Nick", u"0041" } }, false },
    { "not hex", { { u"Speed", u"5x" }, { u"Nick", u"0041" } }, false },
    { "name absent", { { u"Other", u"ff" }, { u"Nick", u"0041" } }, true },
    { "string too long", { { u"Speed", u"01" }, { u"Nick", u"004100420043" } }, false },
    { "string with terminator group", { { u"Speed", u"01" }, { u"Nick", u"004100420000" } }, true },
  };
  for (const CASE &Case : Cases) {
    // Each case gets a new driver with a path of its own, so the lists left by earlier cases do
    // not apply to it.
    TEST_DRIVER &Owner = Driver ({}, u"");
    Owner.NameValues   = Case.Values;
    Owner.Register (PackageList (kListGuid, { StringPackage ("en-US", { u"Speed", u"Nick" }), NameValueForm ([] (IFR &Ifr) {
      Ifr.Numeric (3, 1, EFI_IFR_NUMERIC_SIZE_1, 0, 9).End ();
      Ifr.String (3, 2, 0, 3).End ();
    }) }));
    TEXT Header = Owner.Header ();
    EXPECT_EQ (HiiValidateSettings (Header.data ()), Case.Valid) << Case.Why;
  }
}

// Owner with one name/value question, numeric 0..9 named by string NameId, holding "Speed=05";
// its configuration header.
TEXT RegisterSpeed (TEST_DRIVER &Owner, EFI_STRING_ID NameId)
{
  // The value is in range, so a failure in a test using this helper comes from the name. Id 1 is
  // "Speed", and the package has no string behind any higher id.
  Owner.NameValues = { { u"Speed", u"05" } };
  Owner.Register (PackageList (kListGuid, { StringPackage ("en-US", { u"Speed" }), NameValueForm ([NameId] (IFR &Ifr) {
    Ifr.Numeric (3, NameId, EFI_IFR_NUMERIC_SIZE_1, 0, 9).End ();
  }) }));
  return Owner.Header ();
}

// A question's name string is released after its use: its value, found behind the name in the
// response, is decoded first (with the decoder's pool), then the name goes back.
TEST_F (Validate, NameValueQuestionNameIsFreedAfterItsValueIsDecoded)
{
  TEXT Header = RegisterSpeed (Driver ({}, u""), 1);
  Emu::KeepCallSites (true);
  EXPECT_TRUE (HiiValidateSettings (Header.data ()));
  const std::vector<Emu::CALL_SITE> Sites = Emu::CallSites ();
  Emu::KeepCallSites (false);
  // The walk's own pool calls: those made under CheckQuestion but not by the string look-up. The
  // decoder's are made under DecodeHexNumber; the one free outside it gives the name back.
  std::vector<std::string> Walk;
  for (const Emu::CALL_SITE &Site : Sites) {
    if (Site.In ("CheckQuestion") && !Site.In ("HiiGetString") && ((Site.Service == "AllocatePool") || (Site.Service == "FreePool"))) {
      bool Name = (Site.Service == "FreePool") && !Site.In ("DecodeHexNumber") && !Site.In ("DecodeHexValue");
      Walk.push_back (Name ? "free name" : Site.Service);
    }
  }
  EXPECT_THAT (Walk, ElementsAre ("AllocatePool", "FreePool", "free name"));
}

TEST_F (Validate, NameValueQuestionWithoutNameString)
{
  TEXT Header = RegisterSpeed (Driver ({}, u""), 7);   // no string 7
  // A name that cannot be found fails the check, unlike a name that is merely absent from the
  // response.
  EXPECT_FALSE (HiiValidateSettings (Header.data ()));
  EXPECT_THAT (AssertionTexts (), ElementsAre ("QuestionName != ((void *) 0)"));
}

// ---------------------------------------------------------------------------------------------
// Defaults

TEST_F (Validate, DefaultsReachEveryStoreUntilOneFails)
{
  auto Questions = [] (IFR &Ifr) {
    // The default comes from the option flagged for it, 5, and not from the option listed first,
    // 4.
    Ifr.OneOf (kStore, 0, EFI_IFR_NUMERIC_SIZE_1).Option (4, 0).Option (5, 0, EFI_IFR_OPTION_DEFAULT).End ();
    Ifr.Numeric (kStore, 1, EFI_IFR_NUMERIC_SIZE_2, 0, 0xFFFF).Default (0, EFI_IFR_TYPE_NUM_SIZE_16, 0x1234).End ();
  };
  // The last byte belongs to no question and starts as 9. It ends as 0, so it is changed too
  // although the routed text does not name it.
  TEST_DRIVER &First  = Driver ({ 0, 0, 0, 9 });
  TEST_DRIVER &Second = Driver ({ 0, 0, 0, 9 });
  First.Register (PackageList (kListGuid, { Form (Questions, 4) }));
  Second.Register (PackageList (kListGuid, { Form (Questions, 4) }));
  // Two complete headers joined by "&" form one request with a block for each store, handled in
  // this order.
  TEXT Request = First.Header () + u"&" + Second.Header ();

  EXPECT_TRUE (HiiSetToDefaults (Request.data (), 0));
  EXPECT_THAT (First.Store, ElementsAre (5, 0x34, 0x12, 0));
  EXPECT_THAT (Second.Store, ElementsAre (5, 0x34, 0x12, 0));
  // VALUE is written with the high byte first, so 0x1234 appears as 1234 here and as 0x34, 0x12 in
  // the store.
  EXPECT_THAT (First.Routed, ElementsAre (First.Header () + u"&OFFSET=0000&WIDTH=0001&VALUE=05&OFFSET=0001&WIDTH=0002&VALUE=1234"));

  // No manufacturing defaults declared: nothing to route, and no failure.
  EXPECT_TRUE (HiiSetToDefaults (Request.data (), 1));
  EXPECT_EQ (First.Routed.size (), 1u);

  // A failing store stops the ones behind it; the ones before stay routed.
  First.RouteStatus = EFI_DEVICE_ERROR;
  EXPECT_FALSE (HiiSetToDefaults (Request.data (), 0));
  // Routed records attempts, failed ones included: the first store goes from 1 to 2 while the
  // second stays at 1, never reached.
  EXPECT_EQ (First.Routed.size (), 2u);
  EXPECT_EQ (Second.Routed.size (), 1u);
  First.RouteStatus  = EFI_SUCCESS;
  Second.RouteStatus = EFI_DEVICE_ERROR;
  EXPECT_FALSE (HiiSetToDefaults (Request.data (), 0));
  // With the first store working again both are tried, giving 3 and 2. The first keeps its new
  // defaults even though the call as a whole fails.
  EXPECT_EQ (First.Routed.size (), 3u);
  EXPECT_EQ (Second.Routed.size (), 2u);
}

TEST_F (Validate, FailingBlockStopsTheValidationOfLaterBlocks)
{
  TEST_DRIVER &First  = Driver ({ 2 });
  TEST_DRIVER &Second = Driver ({ 0 });
  First.Register (PackageList (kListGuid, { Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 0); }, 1) }));
  Second.Register (PackageList (kListGuid, { Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 0); }, 1) }));
  TEXT Request = First.Header () + u"&" + Second.Header ();
  {
    // The spy gets no text, so it only counts. GetAltConfig serves here as the sign that a block
    // was looked at.
    ROUTING_SPY Spy;
    EXPECT_FALSE (HiiValidateSettings (Request.data ()));
    EXPECT_EQ (Spy.AltConfigCalls, 1u);   // the second store was not looked at
  }
  First.Store = { 1 };
  {
    ROUTING_SPY Spy;
    EXPECT_TRUE (HiiValidateSettings (Request.data ()));
    EXPECT_EQ (Spy.AltConfigCalls, 2u);
  }
  // The first store stays good, so this failure has to come from the second block.
  Second.Store = { 5 };
  EXPECT_FALSE (HiiValidateSettings (Request.data ()));
}

// ---------------------------------------------------------------------------------------------
// The APEI page's own form

class ApeiPage : public Validate {
protected:
  void SetUp () override
  {
    // The base fixture has to be set up first, since creating the driver and adding its packages
    // both need the emulated services.
    Validate::SetUp ();
    // The store starts as 0xEE throughout, a value that is no default of the form, so defaults
    // seen later must have been routed.
    mPage = std::make_unique<TEST_DRIVER> (gTarnelFormSetGuid, gTarnelVariableGuid, u"ApeiConfig", BYTES (5, 0xEE));
    // The package arguments are a variable list that ends at the null pointer. The handle ties
    // them to the page's driver, which is how the form is later found for its store.
    ASSERT_NE (HiiAddPackages (&gTarnelFormSetGuid, mPage->Handle, TarnelDxeStrings, TarnelConfigPageVfrBin, nullptr), nullptr);
    CHAR16 *Built = HiiConstructConfigHdr (&gTarnelVariableGuid, u"ApeiConfig", mPage->Handle);
    ASSERT_NE (Built, nullptr);
    mHeader = Take (Built);
  }

  std::unique_ptr<TEST_DRIVER>  mPage;
  TEXT                          mHeader;
};

TEST_F (ApeiPage, SetToDefaultsRoutesTheStandardDefaults)
{
  ASSERT_TRUE (HiiSetToDefaults (mHeader.data (), 0));
  EXPECT_THAT (mPage->Store, ElementsAre (0x01, 0x00, 0x00, 0x00, 0x00));
  ASSERT_EQ (mPage->Routed.size (), 1u);
  EXPECT_EQ (mPage->Routed[0], mHeader + u"&OFFSET=0000&WIDTH=0001&VALUE=01&OFFSET=0001&WIDTH=0002&VALUE=0000"
                                         u"&OFFSET=0003&WIDTH=0001&VALUE=00&OFFSET=0004&WIDTH=0001&VALUE=00");
  // The form declares the manufacturing default store but no defaults for it: as in OVMF, its
  // questions take their standard ones.
  EXPECT_TRUE (HiiSetToDefaults (mHeader.data (), 1));
  ASSERT_EQ (mPage->Routed.size (), 2u);
  EXPECT_EQ (mPage->Routed[1], mPage->Routed[0]);
}

TEST_F (ApeiPage, StoredSettingsAgainstTheForm)
{
  // Bytes 1 and 2 are one little-endian value: 8 and 0x100 are offered, 9 and 0x200 are not. Each
  // refused row has a single wrong field, so it shows which question objected.
  const std::pair<BYTES, bool> Cases[] = {
    { { 1, 0x00, 0x00, 0, 0 }, true },
    { { 0, 0x08, 0x00, 3, 1 }, true },
    { { 1, 0x00, 0x01, 2, 0 }, true },
    { { 2, 0x00, 0x00, 0, 0 }, false },   // APEI Support offers only 0 and 1
    { { 1, 0x09, 0x00, 0, 0 }, false },   // no such error type
    { { 1, 0x00, 0x02, 0, 0 }, false },
    { { 1, 0x00, 0x00, 4, 0 }, false },   // defrag level
    { { 1, 0x00, 0x00, 0, 2 }, false },   // UEFI revision
  };
  for (const auto &[Stored, Valid] : Cases) {
    // Writing the store directly is enough, because every validation asks the driver for its
    // settings again.
    mPage->Store = Stored;
    EXPECT_EQ (HiiValidateSettings (mHeader.data ()), Valid)
      << (int)Stored[0] << " " << (int)Stored[1] << " " << (int)Stored[2] << " " << (int)Stored[3] << " " << (int)Stored[4];
  }
}

// When the database cannot say which driver a package list belongs to, the form may be the page's
// own: neither a check nor the defaults may pass without it.
TEST_F (ApeiPage, AListWhoseDriverCannotBeToldFailsValidationAndDefaults)
{
  // The stored 2 is no option, so it is wrong for the form and also differs from the default.
  // Skipping the list would let the validation pass by mistake, and a default written anyway would
  // show in the store.
  mPage->Store = { 2, 0, 0, 0, 0 };
  ASSERT_TRUE (Emu::FailService ("GetPackageListHandle", EFI_DEVICE_ERROR, true));
  EXPECT_FALSE (HiiValidateSettings (mHeader.data ()));
  EXPECT_FALSE (HiiSetToDefaults (mHeader.data (), 0));
  Emu::ClearServiceFault ();
  EXPECT_THAT (mPage->Store, ElementsAre (2, 0, 0, 0, 0)) << "defaults written without the form";
  // With the fault cleared, validation still fails, now because the form is found and refuses the
  // 2. The defaults then succeed and replace it.
  EXPECT_FALSE (HiiValidateSettings (mHeader.data ()));
  EXPECT_TRUE (HiiSetToDefaults (mHeader.data (), 0));
  EXPECT_THAT (mPage->Store, ElementsAre (1, 0, 0, 0, 0));
}

TEST_F (ApeiPage, NothingLeaksWhenThePoolRunsOut)
{
  // The stored settings equal the form's defaults, so the store must look the same at the end
  // whether a run got as far as routing or not.
  mPage->Store = { 1, 0, 0, 0, 0 };
  for (bool Defaults : { false, true }) {
    UINTN Before = Emu::AllocationAttempts ();
    // An undisturbed run comes first, to count the allocations that the loop then fails one by
    // one. ASSERT is used because a failed run would give a meaningless count.
    ASSERT_TRUE (Defaults ? HiiSetToDefaults (mHeader.data (), 0) : HiiValidateSettings (mHeader.data ()));
    UINTN Needed = Emu::AllocationAttempts () - Before;
    ASSERT_GT (Needed, 5u);
    for (UINTN Nth = 1; Nth <= Needed; Nth++) {
      Emu::FailAllocation (Nth);
      (void)(Defaults ? HiiSetToDefaults (mHeader.data (), 0) : HiiValidateSettings (mHeader.data ()));
      Emu::FailAllocation (0);
      // The result of the disturbed call is ignored, since the test is about the pool alone:
      // whichever allocation fails, the blocks taken before it must be returned.
      EXPECT_EQ (Emu::PoolStats ().Outstanding, *ExpectedPoolBlocks) << (Defaults ? "defaults" : "validation") << ", allocation " << Nth;
    }
    EXPECT_THAT (mPage->Store, ElementsAre (1, 0, 0, 0, 0));
  }
}

// ---------------------------------------------------------------------------------------------
// Malformed forms and results

TEST_F (Validate, MalformedFormsEndTheWalk)
{
  const std::pair<const char *, BYTES> Cases[] = {
    { "opcode of length 0", IFR ().FormSet (kListGuid).VarStore (kStoreGuid, kStore, 8, "S").Form (1).Raw ({ EFI_IFR_SUBTITLE_OP, 0x00 }).Package () },
    { "opcode of length 1", IFR ().FormSet (kListGuid).VarStore (kStoreGuid, kStore, 8, "S").Form (1).Raw ({ EFI_IFR_SUBTITLE_OP, 0x81 }).Package () },
    { "opcode past the package", IFR ().FormSet (kListGuid).VarStore (kStoreGuid, kStore, 8, "S").Form (1).Raw ({ EFI_IFR_TEXT_OP, 0x08, 0, 0 }).Package () },
    { "lone opcode byte", IFR ().FormSet (kListGuid).VarStore (kStoreGuid, kStore, 8, "S").Form (1).Raw ({ EFI_IFR_END_OP }).Package () },
    { "truncated check box", IFR ().FormSet (kListGuid).VarStore (kStoreGuid, kStore, 8, "S").Form (1).Op (EFI_IFR_CHECKBOX_OP, { 0, 0, 0, 0, 0, 0, 0x10, 0 }).End ().End ().Package () },
    { "truncated numeric", IFR ().FormSet (kListGuid).VarStore (kStoreGuid, kStore, 8, "S").Form (1).Op (EFI_IFR_NUMERIC_OP, { 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0x03, 0, 0 }).End ().End ().Package () },
    { "short option", Form ([] (IFR &Ifr) { Ifr.OneOf (kStore, 0, EFI_IFR_NUMERIC_SIZE_1).Op (EFI_IFR_ONE_OF_OPTION_OP, { 0, 0, 0 }).End (); }) },
    { "varstore name without end", IFR ().FormSet (kListGuid).Op (EFI_IFR_VARSTORE_OP, [] {
        BYTES Body;
        PutGuid (Body, kStoreGuid);
        PutLe (Body, kStore, 2);
        PutLe (Body, 8, 2);
        Body.push_back ('S');
        return Body;
      } ()).Form (1).End ().End ().Package () },
    { "varstore of another GUID, name without end", IFR ().FormSet (kListGuid).Op (EFI_IFR_VARSTORE_OP, [] {
        BYTES Body;
        PutGuid (Body, { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } });
        PutLe (Body, kStore, 2);
        PutLe (Body, 8, 2);
        Body.push_back ('S');
        return Body;
      } ()).Form (1).End ().End ().Package () },
    { "short name/value varstore", IFR ().FormSet (kListGuid).Op (EFI_IFR_VARSTORE_NAME_VALUE_OP, { 3, 0, 1, 2 }).Form (1).End ().End ().Package () },
    // A string opcode without its flags byte.
    { "truncated string", Form ([] (IFR &Ifr) { Ifr.Op (EFI_IFR_STRING_OP, { 0, 0, 0, 0, 0, 0, (UINT8)kStore, 0, 0, 0, 0, 0, 1 }).End (); }) },
    // A one-byte numeric with its minimum and maximum but no step.
    { "numeric without its step", Form ([] (IFR &Ifr) {
        Ifr.Op (EFI_IFR_NUMERIC_OP, { 0, 0, 0, 0, 0, 0, (UINT8)kStore, 0, 0, 0, 0, EFI_IFR_NUMERIC_SIZE_1, 0, 0xFF }).End ();
      }) },
  };
  for (const auto &[Why, FormPackage] : Cases) {
    EXPECT_FALSE (ValidateStore (FormPackage, BYTES (8, 0))) << Why;
    EXPECT_EQ (Emu::PoolStats ().Outstanding, *ExpectedPoolBlocks) << Why;
  }
}

TEST_F (Validate, PackageListWalkIsBounded)
{
  // Length goes into the list header as given, so a case can state its own total. The header is 16
  // bytes of GUID and 4 of length, hence 20 for an empty list.
  auto List = [] (const BYTES &Packages, UINTN Length) {
    BYTES Bytes;
    PutGuid (Bytes, kListGuid);
    PutLe (Bytes, Length, 4);
    Bytes.insert (Bytes.end (), Packages.begin (), Packages.end ());
    return Bytes;
  };
  BYTES GoodForm = Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 0); });
  // 7 is no check box value. The good form therefore has to fail, which proves that the walk
  // really gets to its questions.
  BYTES Image (8, 7);
  auto  Walk = [&] (const BYTES &Bytes) {
    return ValidateQuestionsAgainstForm (Bytes.data (), Bytes.size (), &kStoreGuid, u"S", Image.data (), nullptr, u"GUID=", nullptr, FALSE);
  };
  EXPECT_EQ (Walk (List ({}, 20)), EFI_SUCCESS);
  // A package header is a 24-bit length followed by the type. This one is the end package, 4 bytes
  // long, so 20 + 4 = 24.
  EXPECT_EQ (Walk (List ({ 0x04, 0x00, 0x00, 0xDF }, 24)), EFI_SUCCESS);   // no form package
  EXPECT_EQ (Walk (List (GoodForm, 20 + GoodForm.size ())), EFI_INVALID_PARAMETER);   // the check box holds 7
  // A package of length 0 would leave the walk on the same spot for ever.
  EXPECT_EQ (Walk (List ({ 0x00, 0x00, 0x00, 0x02 }, 24)), EFI_INVALID_PARAMETER);   // package length 0
  EXPECT_EQ (Walk (List ({ 0x03, 0x00, 0x00, 0x04 }, 24)), EFI_INVALID_PARAMETER);   // shorter than its header
  // The package claims 9 bytes, but the list ends 6 bytes behind its own header.
  EXPECT_EQ (Walk (List ({ 0x09, 0x00, 0x00, 0x02, 0x0E, 0x02 }, 26)), EFI_INVALID_PARAMETER);   // past the list
  EXPECT_EQ (Walk (List ({ 0x04, 0x00 }, 22)), EFI_INVALID_PARAMETER);   // header cut short
  EXPECT_EQ (Walk (List ({ 0x04, 0x00, 0x00, 0x02 }, 24)), EFI_SUCCESS);   // empty form package
}

TEST_F (Validate, MalformedResultsAnswerFalse)
{
  TEST_DRIVER &Owner = Driver ({ 1, 0, 0, 0, 0, 0, 0, 0 });
  Owner.Register (PackageList (kListGuid, { Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 0); }) }));
  // The canned results are put together from the owner's real GUID and path, so each case below
  // can break a single part. NAME=0053 is "S" as UTF-16 digits.
  const TEXT Guid = HexBytes (&kStoreGuid, 16);
  const TEXT Path = HexBytes (&Owner.Path (), sizeof (VENDOR_PATH));
  // Dropping two digits removes one byte of the GUID. In 0104ff00 the node length is 0x00FF, 255
  // bytes where 4 are given. 7fff0400 is well formed but consists of an end node alone, so no
  // driver owns it.
  const std::pair<const char *, TEXT> Cases[] = {
    { "no GUID= first", u"NAME=0053&PATH=" + Path + u"&OFFSET=0&WIDTH=1&VALUE=1" },
    { "ends behind GUID=", u"GUID=" },
    { "GUID not hex", u"GUID=zz" + Guid.substr (2) + u"&NAME=0053&PATH=" + Path + u"&OFFSET=0&WIDTH=1&VALUE=1" },
    { "short GUID", u"GUID=" + Guid.substr (2) + u"&NAME=0053&PATH=" + Path + u"&OFFSET=0&WIDTH=1&VALUE=1" },
    { "no NAME", u"GUID=" + Guid + u"&PATH=" + Path + u"&OFFSET=0&WIDTH=1&VALUE=1" },
    { "ends behind NAME=", u"GUID=" + Guid + u"&NAME=" },
    { "no PATH", u"GUID=" + Guid + u"&NAME=0053&OFFSET=0&WIDTH=1&VALUE=1" },
    { "broken PATH", u"GUID=" + Guid + u"&NAME=0053&PATH=0104ff00&OFFSET=0&WIDTH=1&VALUE=1" },
    { "nobody's PATH", u"GUID=" + Guid + u"&NAME=0053&PATH=7fff0400&OFFSET=0&WIDTH=1&VALUE=1" },
  };
  TEXT Request = Owner.Header ();
  for (const auto &[Why, Results] : Cases) {
    // The request stays valid and only the answer to it is replaced, so the failure comes from
    // reading the results. The spy goes out of scope with each pass.
    ROUTING_SPY Canned (Results);
    EXPECT_FALSE (HiiValidateSettings (Request.data ())) << Why;
    EXPECT_EQ (Emu::PoolStats ().Outstanding, *ExpectedPoolBlocks) << Why;
  }
  // The same results, well formed, pass; with the store's value broken, they fail.
  {
    ROUTING_SPY Canned (u"GUID=" + Guid + u"&NAME=0053&PATH=" + Path + u"&OFFSET=0&WIDTH=1&VALUE=1");
    EXPECT_TRUE (HiiValidateSettings (Request.data ()));
  }
  {
    // The text differs from the passing one in its VALUE alone. The canned 2 decides, although the
    // driver's store holds a valid 1.
    ROUTING_SPY Canned (u"GUID=" + Guid + u"&NAME=0053&PATH=" + Path + u"&OFFSET=0&WIDTH=1&VALUE=2");
    EXPECT_FALSE (HiiValidateSettings (Request.data ()));
  }
}

TEST_F (Validate, RequestWithoutElementsNeedsNoCheck)
{
  EXPECT_FALSE (RequestHasElements (u"GUID=00&NAME=00&PATH=7fff0400"));
  EXPECT_TRUE (RequestHasElements (u"GUID=00&NAME=00&PATH=7fff0400&OFFSET=0&WIDTH=1"));
  EXPECT_TRUE (RequestHasElements (u"GUID=00&NAME=00&PATH=7fff0400&Speed=1"));
  EXPECT_TRUE (Emu::Assertions ().empty ());
  // A request without any PATH is a caller's error and is asserted, while one that simply ends
  // behind its PATH is a quiet no.
  EXPECT_FALSE (RequestHasElements (u"GUID=00&NAME=00"));
  EXPECT_THAT (AssertionTexts (), ElementsAre ("TmpRequest != ((void *) 0)"));
}

// The response check answers for any response, not only for those its caller has looked at: the
// list given here fails whenever it is walked (a question before any varstore).
TEST_F (Validate, AResponseWithoutNamesOrPathIsNotWalked)
{
  const BYTES List = PackageList (kListGuid, { IFR ().FormSet (kListGuid).OneOf (kStore, 0, EFI_IFR_NUMERIC_SIZE_1).End ().End ().Package () });
  auto Check = [&] (const CHAR16 *Response) {
    return ValidateConfigResponse (Response, List.data (), List.size (), &kStoreGuid, u"S", NULL);
  };
  EXPECT_EQ (Check (u"GUID=00&NAME=00&PATH=7fff0400&Speed=1"), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Check (u"GUID=00&NAME=00&PATH=7fff0400"), EFI_SUCCESS);
  EXPECT_EQ (Check (NULL), EFI_INVALID_PARAMETER);
  EXPECT_TRUE (Emu::Assertions ().empty ());
  EXPECT_EQ (Check (u"GUID=00&NAME=00"), EFI_INVALID_PARAMETER);
  const std::vector<Emu::ASSERTION> Reports = Emu::Assertions ();
  ASSERT_EQ (Reports.size (), 1u);
  EXPECT_EQ (Reports[0].Description, "StringPtr != ((void *) 0)");
  EXPECT_EQ (Reports[0].File, "Library\\UefiHiiLib\\HiiLib");
  EXPECT_EQ (Reports[0].Line, TestSource::SourceLine ("Library/UefiHiiLib/HiiFormWalk.cpp", "ASSERT (StringPtr != NULL);", "EFI_STATUS ValidateConfigResponse ("));
  EXPECT_EQ (Emu::PoolStats ().Outstanding, *ExpectedPoolBlocks);
}

// The walk answers any caller: a missing list, store, name or response, or a buffer store
// without its image, is refused before anything is read.
TEST_F (Validate, TheWalkRefusesMissingArguments)
{
  const BYTES List = PackageList (kListGuid, { Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 0); }) });
  const BYTES Image (8, 1);
  struct CASE {
    const char      *Why;
    const UINT8     *List;
    const EFI_GUID  *Guid;
    const CHAR16    *Name;
    const UINT8     *Image;
    const CHAR16    *Response;
    EFI_STATUS      Expected;
  };
  // The first row is the control: with everything present the same form and image pass. Each later
  // row takes away one argument, so the refusal can be put down to that one.
  const CASE Cases[] = {
    { "all there", List.data (), &kStoreGuid, u"S", Image.data (), u"GUID=", EFI_SUCCESS },
    { "no package list", nullptr, &kStoreGuid, u"S", Image.data (), u"GUID=", EFI_INVALID_PARAMETER },
    { "no store GUID", List.data (), nullptr, u"S", Image.data (), u"GUID=", EFI_INVALID_PARAMETER },
    { "no store name", List.data (), &kStoreGuid, nullptr, Image.data (), u"GUID=", EFI_INVALID_PARAMETER },
    { "no response", List.data (), &kStoreGuid, u"S", Image.data (), nullptr, EFI_INVALID_PARAMETER },
    { "buffer store without image", List.data (), &kStoreGuid, u"S", nullptr, u"GUID=", EFI_INVALID_PARAMETER },
  };
  for (const CASE &Case : Cases) {
    // The length stays that of the real list even when the list pointer is null, so the pointer
    // itself has to be checked.
    EXPECT_EQ (ValidateQuestionsAgainstForm (Case.List, List.size (), Case.Guid, Case.Name, Case.Image, nullptr, Case.Response, nullptr, FALSE),
               Case.Expected)
      << Case.Why;
  }
  // Missing arguments are answered by the status alone, with no assertion and no pool block left
  // behind.
  EXPECT_TRUE (Emu::Assertions ().empty ());
  EXPECT_EQ (Emu::PoolStats ().Outstanding, *ExpectedPoolBlocks);
}

// The response check hands its list, store and name to the walk as its caller gave them, so it
// refuses them missing as the walk does, for blocks (parsed first, then freed) and for names.
TEST_F (Validate, TheResponseCheckRefusesMissingArguments)
{
  const BYTES List = PackageList (kListGuid, { Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 0); }) });
  // The first response carries a block, which is parsed into an image before the walk; the second
  // carries a name and needs none. Both have to end in the same refusal.
  const CHAR16 *Responses[] = { u"GUID=00&NAME=00&PATH=7fff0400&OFFSET=0&WIDTH=1&VALUE=01", u"GUID=00&NAME=00&PATH=7fff0400&Speed=1" };
  struct CASE {
    const char      *Why;
    const UINT8     *List;
    const EFI_GUID  *Guid;
    const CHAR16    *Name;
  };
  const CASE Cases[] = {
    { "no package list", nullptr, &kStoreGuid, u"S" },
    { "no store GUID", List.data (), nullptr, u"S" },
    { "no store name", List.data (), &kStoreGuid, nullptr },
  };
  for (const CHAR16 *Response : Responses) {
    for (const CASE &Case : Cases) {
      EXPECT_EQ (ValidateConfigResponse (Response, Case.List, List.size (), Case.Guid, Case.Name, nullptr), EFI_INVALID_PARAMETER)
        << Case.Why << ": " << Narrow (Response);
      // The image parsed from the block response has been allocated by the time the walk refuses,
      // so this catches a path that returns without freeing it.
      EXPECT_EQ (Emu::PoolStats ().Outstanding, *ExpectedPoolBlocks) << Case.Why;
    }
  }
  // The block response passes once the arguments are complete, as its value 01 suits the check
  // box. The refusals above are therefore not caused by its text.
  EXPECT_EQ (ValidateConfigResponse (Responses[0], List.data (), List.size (), &kStoreGuid, u"S", nullptr), EFI_SUCCESS);
  EXPECT_TRUE (Emu::Assertions ().empty ());
}


// A one-of without a scope offers no option: its value is refused at the next end, also when an option
// opcode that belongs to no one-of stands right behind it and holds that value.
TEST_F (Validate, AOneOfWithoutAScopeOffersNothing)
{
  // The one-of's body for the byte at offset 0: question header, flags, size and display, min, max, step.
  const BYTES OneOf = { 0, 0, 0, 0, 0, 0, (UINT8)kStore, 0, 0, 0, 0, EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC, 0, 1, 0 };
  const std::pair<const char *, std::function<void (IFR &)>> Cases[] = {
    { "alone", [&OneOf] (IFR &Ifr) { Ifr.Op (EFI_IFR_ONE_OF_OP, OneOf); } },
    { "an option behind it", [&OneOf] (IFR &Ifr) { Ifr.Op (EFI_IFR_ONE_OF_OP, OneOf).Option (1, EFI_IFR_TYPE_NUM_SIZE_8); } },
  };
  for (const auto &[Why, Questions] : Cases) {
    EXPECT_FALSE (ValidateStore (Form (Questions), BYTES ({ 1, 0, 0, 0, 0, 0, 0, 0 }))) << Why;
  }
  // With a scope and that option inside it, the same value is offered.
  EXPECT_TRUE (ValidateStore (Form ([] (IFR &Ifr) { Ifr.OneOf (kStore, 0, EFI_IFR_NUMERIC_SIZE_1).Option (1, EFI_IFR_TYPE_NUM_SIZE_8).End (); }),
                              BYTES ({ 1, 0, 0, 0, 0, 0, 0, 0 })));
}

// HiiValidateBuffer refuses what it cannot check, each argument on its own, before it looks at any form.
TEST_F (Validate, ValidateBufferRefusesMissingArguments)
{
  TEST_DRIVER          &Owner = Driver ({ 0 });
  const EFI_HII_HANDLE List  = Owner.Register (PackageList (kListGuid, { Form ([] (IFR &Ifr) { Ifr.CheckBox (kStore, 0); }) }));
  const UINT8          Buffer[2] = { 0, 0 };
  const struct {
    const char      *Why;
    EFI_HII_HANDLE  Handle;
    const EFI_GUID  *Guid;
    const CHAR16    *Name;
    const UINT8     *Data;
    UINTN           Size;
  } Cases[] = {
    { "no handle", nullptr, &kStoreGuid, u"S", Buffer, sizeof (Buffer) },
    { "no GUID", List, nullptr, u"S", Buffer, sizeof (Buffer) },
    { "no name", List, &kStoreGuid, nullptr, Buffer, sizeof (Buffer) },
    { "no buffer", List, &kStoreGuid, u"S", nullptr, sizeof (Buffer) },
    { "size 0", List, &kStoreGuid, u"S", Buffer, 0 },
    { "size past 64 KiB", List, &kStoreGuid, u"S", Buffer, 0x10000 },
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ (HiiValidateBuffer (Case.Handle, Case.Guid, Case.Name, Case.Data, Case.Size), EFI_INVALID_PARAMETER) << Case.Why;
  }
  EXPECT_EQ (HiiValidateBuffer (List, &kStoreGuid, u"S", Buffer, sizeof (Buffer)), EFI_SUCCESS);
}

// Scopes opened inside a one-of's scope (a suppressed option) close inside it: the one-of's own end is
// still to come, and its later options still count.
TEST_F (Validate, ScopesInsideAOneOfCloseInsideIt)
{
  auto Questions = [] (IFR &Ifr) {
    Ifr.OneOf (kStore, 0, EFI_IFR_NUMERIC_SIZE_1);
    Ifr.SuppressIfTrue ().Option (1, EFI_IFR_TYPE_NUM_SIZE_8).End ();
    Ifr.Option (0, EFI_IFR_TYPE_NUM_SIZE_8).End ();
  };
  EXPECT_TRUE (ValidateStore (Form (Questions), BYTES (8, 0)));
  EXPECT_TRUE (ValidateStore (Form (Questions), BYTES ({ 1, 0, 0, 0, 0, 0, 0, 0 })));
  EXPECT_FALSE (ValidateStore (Form (Questions), BYTES ({ 2, 0, 0, 0, 0, 0, 0, 0 })));
}

// A string longer than its question allows is the buffer check's EFI_INVALID_PARAMETER.
TEST_F (Validate, ValidateBufferAnswersATooLongStringWithInvalidParameter)
{
  // Two characters of room: one and its terminator.
  const BYTES Strings = Form ([] (IFR &Ifr) { Ifr.String (kStore, 0, 0, 2).End (); });
  TEST_DRIVER          &Owner = Driver ({ 0 });
  const EFI_HII_HANDLE List  = Owner.Register (PackageList (kListGuid, { Strings }));
  const UINT8          Two[8] = { 'a', 0, 'b', 0, 0, 0, 0, 0 };
  const UINT8          One[8] = { 'a', 0, 0, 0, 0, 0, 0, 0 };
  EXPECT_EQ (HiiValidateBuffer (List, &kStoreGuid, u"S", Two, sizeof (Two)), EFI_INVALID_PARAMETER);
  EXPECT_EQ (HiiValidateBuffer (List, &kStoreGuid, u"S", One, sizeof (One)), EFI_SUCCESS);
}

// A form the walk cannot read is the buffer check's EFI_INVALID_PARAMETER, which RouteConfig answers.
TEST_F (Validate, ValidateBufferAnswersAMalformedFormWithInvalidParameter)
{
  const BYTES Short = IFR ().FormSet (kListGuid).Op (EFI_IFR_VARSTORE_OP, { 1, 2, 3 }).Form (1).End ().End ().Package ();
  TEST_DRIVER          &Owner = Driver ({ 0 });
  const EFI_HII_HANDLE List  = Owner.Register (PackageList (kListGuid, { Short }));
  const UINT8          Buffer[1] = { 0 };
  EXPECT_EQ (HiiValidateBuffer (List, &kStoreGuid, u"S", Buffer, sizeof (Buffer)), EFI_INVALID_PARAMETER);
}

// Options of every numeric type are options: an 8-byte one-of is walked without an assertion.
TEST_F (Validate, OptionsOfEightBytesAreWalkedWithoutAnAssertion)
{
  auto Questions = [] (IFR &Ifr) {
    Ifr.OneOf (kStore, 0, EFI_IFR_NUMERIC_SIZE_8).Option (0, EFI_IFR_TYPE_NUM_SIZE_64).Option (0x0102030405060708ull, EFI_IFR_TYPE_NUM_SIZE_64).End ();
  };
  EXPECT_TRUE (ValidateStore (Form (Questions), BYTES ({ 8, 7, 6, 5, 4, 3, 2, 1 })));
  EXPECT_FALSE (ValidateStore (Form (Questions), BYTES ({ 8, 7, 6, 5, 4, 3, 2, 2 })));
  EXPECT_TRUE (Emu::Assertions ().empty ());
}

}  // namespace
