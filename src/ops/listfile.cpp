#include "ops/listfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "util/unique_fd.h"
#include "util/util.h"

namespace vomra {

ListRead read_list_file(const std::string &name, std::string &text) {
    text.clear();
    unique_fd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return ListRead::cannot_open;
    skip_bom_fd(fd.get());
    char buf[65536];
    while (true) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ListRead::cannot_read;
        if (n == 0) return ListRead::ok;
        text.append(buf, static_cast<size_t>(n));
    }
}

} // namespace vomra
