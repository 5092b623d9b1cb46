/*
 * Looks settings up in the environment on every call, with no caching.
 */
#include "util/deploy.h"

#include <cstdlib>

namespace vomra::deploy {

std::string value(const Setting &s) {
    const char *v = std::getenv(s.env);
    return v ? std::string(v) : std::string(s.default_value);
}

bool device_id_marked(const std::string &device_id) {
    const std::string prefix = value(device_prefix);
    const std::string group = value(device_group);
    // An empty prefix or group matches every id, since compare and find succeed on empty text.
    return device_id.compare(0, prefix.size(), prefix) == 0 && device_id.find(group) != std::string::npos;
}

} // namespace vomra::deploy
