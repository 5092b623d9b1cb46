// Fuzzes the readers of portable store files: the input is taken as a data
// file and as a side file of the user "alice" (the seeds are such files of a
// store made by a backup), and its pieces go through the field decoders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "portable/store_file.h"
#include "portable/store_format.h"

using namespace vomra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int fd = memfd_create("store-file", 0);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) < 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const std::string user = "alice";

    unique_fd open_fd;
    const StoreFileInfo info = read_store_file(path, user, false, &open_fd);
    if (info.header_ok && open_fd) check_block_matches(open_fd.get(), info, user.size());
    if (info.chunk_area > info.file_size) __builtin_trap();
    unique_fd side;
    if (read_side_header(path, user, info.mtime, false, &side) >= 0) {
        std::vector<sum_buf> records;
        read_side_records(side.get(), user.size(), records);
        // A record's chunk never lies before the chunk area (a damaged
        // offset gives -1, which the range checks refuse).
        for (const sum_buf &r : records) {
            const int64_t at = record_chunk_offset(info, r);
            if (at != -1 && at < info.chunk_area) __builtin_trap();
        }
    }

    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<CheckEntry> ranges;
    std::vector<std::string> sums;
    decode_check_block(input, ranges, sums);
    sum_buf b;
    decode_side_record(input, b);
    int64_t n = 0;
    int32_t clen = 0;
    decode_trailer(input, n, clen);
    decode_version_field(input);
    decode_enchead(input);
    std::string base, m, rest;
    int version = 0;
    split_version_request(input, base, version);
    split_plain_store_path(input, m, rest);
    xml_unescape(input);
    return 0;
}
