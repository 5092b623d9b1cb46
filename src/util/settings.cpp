#include "util/settings.h"

namespace vomra {

Settings opt;

} // namespace vomra
