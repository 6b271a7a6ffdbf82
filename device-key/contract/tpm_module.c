/* Keeps tpm_module.h plain C: this file is compiled as C with the contract. */
#include "device-key/contract/tpm_module.h"

/* The entry point's type, as the program looks it up by name. */
typedef const struct OstrelTpmModule* (*OstrelTpmModuleEntry)(void);
extern const OstrelTpmModuleEntry ostrel_tpm_module_entry_type_check;
