/*
 * Holds the login record and picks its content key text.
 */
#include "protect/keys.h"

#include "util/settings.h"

namespace vomra {

LoginState login;

const std::string &content_key_text() { return opt.backup_log ? login.defkey : login.encryption_key; }

} // namespace vomra
