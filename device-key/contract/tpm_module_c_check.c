/* Keeps tpm_module.h plain C: this file is compiled as C with the contract. */
#include "device-key/contract/tpm_module.h"

/* The entry point has the type that the program looks it up as. */
static const OstrelTpmModuleEntry entry_type_check = &OSTREL_TPM_MODULE_ENTRY;
extern const OstrelTpmModuleEntry* const ostrel_tpm_module_entry_type_check;
const OstrelTpmModuleEntry* const ostrel_tpm_module_entry_type_check = &entry_type_check;
