#include "protect/cipher.h"

namespace vomra {

// The message keys are derived by the key-derivation module; until it exists
// there is nothing to set up.
void Initialize_generate_hash_for_send_msg() {}

} // namespace vomra
