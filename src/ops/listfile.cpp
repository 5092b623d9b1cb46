/*
 * Reads a whole list file into memory and cuts its text into lines, pieces and tags.
 * read_list_file goes through a replaceable function pointer, which normally leads to the disk
 * reader. A caller looks at the status first, because a failed read leaves the text empty, and can
 * then hand the text to list_lines and the result to in_pieces.
 */
#include "ops/listfile.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/unique_fd.h"
#include "util/util.h"

namespace vomra {

namespace {

// Lists larger than this are refused as unreadable rather than read into memory.
constexpr off_t k_list_bytes_max = 256ll << 20;

ListFile read_from_disk(const std::string &path) {
    ListFile lf;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        lf.status = ListStatus::absent;
        return lf;
    }
    // Checked before the open, because opening a FIFO for reading could block.
    if (!S_ISREG(st.st_mode)) {
        lf.status = ListStatus::not_regular;
        return lf;
    }
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        lf.status = ListStatus::cannot_open;
        return lf;
    }
    if (st.st_size > k_list_bytes_max) {
        lf.status = ListStatus::cannot_read;
        return lf;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The limit is tested again while reading, as the file may have grown since stat. The n <
        // 0 test comes first so that a negative n is not cast to a huge size.
        if (n < 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(k_list_bytes_max)) {
            lf.status = ListStatus::cannot_read;
            return lf;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (text.empty()) {
        lf.status = ListStatus::empty;
        return lf;
    }
    // The status counts bytes before the mark is skipped: a file holding only EF BB BF is ok with
    // an empty text.
    if (text.size() == 1) lf.status = ListStatus::one_byte;
    size_t skip = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        skip = 3;
    else if (text.compare(0, 2, "\xFE\xFF") == 0)
        skip = 2;
    else if (text.size() >= 2 && text[0] == '\0' && text[1] == '\0')
        skip = std::min<size_t>(4, text.size());
    lf.text = text.substr(skip);
    return lf;
}

ListFile (*list_reader)(const std::string &) = read_from_disk;

} // namespace

ListFile read_list_file(const std::string &path) { return list_reader(path); }

void set_list_reader_for_tests(ListFile (*reader)(const std::string &path)) {
    list_reader = reader ? reader : read_from_disk;
}

std::vector<std::string> list_lines(const std::string &text, CarriageReturn cr) {
    std::vector<std::string> out;
    for (std::string &line : split_lines(text)) {
        // For "a\rb\rc" cuts_at_first leaves "a" and cuts_at_last leaves "a\rb"; a line that
        // starts with its only carriage return becomes empty and is dropped.
        const size_t at = cr == CarriageReturn::cuts_at_first ? line.find('\r') : line.rfind('\r');
        if (at != std::string::npos) line.resize(at);
        if (!line.empty()) out.push_back(std::move(line));
    }
    return out;
}

// The piece must be above 0, or the inner loop would not advance. Ten characters with a piece of 4
// give parts of 4, 4 and 2.
std::vector<std::string> in_pieces(const std::vector<std::string> &lines, size_t piece) {
    std::vector<std::string> out;
    for (const std::string &l : lines)
        for (size_t at = 0; at < l.size(); at += piece)
            out.push_back(l.substr(at, piece));
    return out;
}

// Looks at the first four characters only, so "--f=name" matches "--F=" and a shorter line fails.
// The tag must hold at least four characters.
bool has_tag(const std::string &line, const char *tag) {
    for (size_t i = 0; i < 4; ++i)
        if (i >= line.size() || std::tolower(static_cast<unsigned char>(line[i])) !=
                                    std::tolower(static_cast<unsigned char>(tag[i])))
            return false;
    return true;
}

} // namespace vomra
