// Key derivation and chunk coding.
#pragma once

namespace vomra {

// Derives the AES-256 schedules of the in-band message pair from the greeting
// keyword of the deployment settings; called once at start.
void Initialize_generate_hash_for_send_msg();

} // namespace vomra
