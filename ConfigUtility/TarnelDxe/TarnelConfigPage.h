// The "APEI Configuration" form set. The four visible questions live in the ApeiConfig record;
// the three that only matter with APEI on are grayed out while it is off. The hidden numeric
// question lives in a name/value store that no variable backs.
#pragma once

#include <Guid/TarnelConfig.h>
#include "HiiPackageBuilder.h"
#include "TarnelPage.h"

namespace TarnelPage {

using namespace HiiBuild;

// A question on a field of the ApeiConfig record: offset and width come from the record itself.
#define TARNEL_CONFIG_FIELD(Field) \
  BufferField<decltype (TARNEL_CONFIGURATION::Field)> (TARNEL_CONFIG_VARSTORE_ID, offsetof (TARNEL_CONFIGURATION, Field))

// The error-type options have always carried this bit. UEFI gives it no meaning; it is kept so
// that browsers see the options as they always have.
constexpr UINT8 ERROR_TYPE_OPTION_FLAG = 0x01;

constexpr auto ConfigFormSet ()
{
  return FormSet (
    { .Guid = TARNEL_FORMSET_GUID, .Title = STR_APEI_CONFIGURATION, .Help = STR_APEI_CONFIGURATION_HELP, .ClassGuid = TARNEL_FORMSET_CLASS_GUID },

    DefaultStore (STR_NULL, EFI_HII_DEFAULT_CLASS_STANDARD),
    DefaultStore (STR_NULL, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
    VarStore (TARNEL_VARIABLE_GUID, TARNEL_CONFIG_VARSTORE_ID, sizeof (TARNEL_CONFIGURATION), TARNEL_VARIABLE_NAME),
    NameValueVarStore (TARNEL_NAME_VALUE_VARSTORE_ID, TARNEL_VARIABLE_GUID),

    Form (TARNEL_FORM_ID, STR_APEI_CONFIGURATION,
          Subtitle (STR_APEI_SUBTITLE),
          Subtitle (STR_BLANK_LINE),

          OneOf ({ .Prompt = STR_APEI_SUPPORT, .Help = STR_APEI_SUPPORT_HELP, .QuestionId = TARNEL_QUESTION_APEI_SUPPORT },
                 TARNEL_CONFIG_FIELD (ApeiSupport),
                 Option (STR_DISABLE, TARNEL_APEI_DISABLED),
                 Option (STR_ENABLE, TARNEL_APEI_ENABLED, EFI_IFR_OPTION_DEFAULT)),

          GrayOutIf (EqIdVal (TARNEL_QUESTION_APEI_SUPPORT, TARNEL_APEI_DISABLED),
                     OneOf ({ .Prompt = STR_ERROR_INJECTION, .Help = STR_ERROR_INJECTION_HELP, .QuestionId = TARNEL_QUESTION_ERROR_INJECTION },
                            TARNEL_CONFIG_FIELD (ApeiErrorInjection),
                            Option (STR_DISABLE, TARNEL_INJECT_NONE, EFI_IFR_OPTION_DEFAULT | ERROR_TYPE_OPTION_FLAG),
                            Option (STR_MEMORY_CE, TARNEL_INJECT_MEMORY_CORRECTABLE, ERROR_TYPE_OPTION_FLAG),
                            Option (STR_MEMORY_UE_NON_FATAL, TARNEL_INJECT_MEMORY_NON_FATAL, ERROR_TYPE_OPTION_FLAG),
                            Option (STR_MEMORY_UE_FATAL, TARNEL_INJECT_MEMORY_FATAL, ERROR_TYPE_OPTION_FLAG),
                            Option (STR_PCIE_CE, TARNEL_INJECT_PCIE_CORRECTABLE, ERROR_TYPE_OPTION_FLAG),
                            Option (STR_PCIE_UE_NON_FATAL, TARNEL_INJECT_PCIE_NON_FATAL, ERROR_TYPE_OPTION_FLAG),
                            Option (STR_PCIE_UE_FATAL, TARNEL_INJECT_PCIE_FATAL, ERROR_TYPE_OPTION_FLAG))),

          GrayOutIf (EqIdVal (TARNEL_QUESTION_APEI_SUPPORT, TARNEL_APEI_DISABLED),
                     OneOf ({ .Prompt = STR_DEFRAG_LEVEL, .Help = STR_DEFRAG_LEVEL_HELP, .QuestionId = TARNEL_QUESTION_DEFRAG_LEVEL },
                            TARNEL_CONFIG_FIELD (DefragLevel),
                            Option (STR_DEFRAG_QUARTER, TARNEL_DEFRAG_UNDER_QUARTER, EFI_IFR_OPTION_DEFAULT),
                            Option (STR_DEFRAG_THIRD, TARNEL_DEFRAG_UNDER_THIRD),
                            Option (STR_DEFRAG_HALF, TARNEL_DEFRAG_UNDER_HALF),
                            Option (STR_DEFRAG_EVERY_ERROR, TARNEL_DEFRAG_EVERY_ERROR))),

          GrayOutIf (EqIdVal (TARNEL_QUESTION_APEI_SUPPORT, TARNEL_APEI_DISABLED),
                     OneOf ({ .Prompt = STR_UEFI_REVISION, .Help = STR_UEFI_REVISION_HELP, .QuestionId = TARNEL_QUESTION_UEFI_REVISION, .Flags = EFI_IFR_FLAG_RESET_REQUIRED },
                            TARNEL_CONFIG_FIELD (ApeiUefiRevision),
                            Option (STR_UEFI_2_2, TARNEL_UEFI_REVISION_2_2, EFI_IFR_OPTION_DEFAULT),
                            Option (STR_UEFI_2_3_1, TARNEL_UEFI_REVISION_2_3_1))),

          SuppressIf (True (),
                      Numeric ({ .Prompt = STR_MY_NAME_VALUE0, .Help = STR_MY_NAME_VALUE0, .QuestionId = TARNEL_QUESTION_NAME_VALUE, .Flags = EFI_IFR_FLAG_CALLBACK },
                               NameValue<UINT8> (TARNEL_NAME_VALUE_VARSTORE_ID, STR_MY_NAME_VALUE0),
                               RANGE{ .Min = 0, .Max = MAX_UINT8 },
                               Default (EFI_HII_DEFAULT_CLASS_STANDARD, 0)))));
}

#undef TARNEL_CONFIG_FIELD

} // namespace TarnelPage
