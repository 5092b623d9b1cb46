#include "tools/dirtools.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <regex.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "tools/dirwalk.h"
#include "tools/json_escape.h"
#include "util/log.h"
#include "util/unique_fd.h"
#include "util/util.h"

namespace vomra {

namespace {

enum class Tool { size, list };

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Closes `f`; false when anything written to it was lost.
bool close_checked(FilePtr &f) {
    if (!f) return true;
    bool ok = !ferror(f.get());
    ok = fclose(f.release()) == 0 && ok;
    return ok;
}

// ---- exclusion patterns ----

// One compiled POSIX extended regular expression; unset until compiled from
// a non-empty text, and an unset pattern matches nothing.
class Pattern {
  public:
    Pattern() = default;
    ~Pattern() { reset(); }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;

    // Takes `text` as the new pattern; false with the reason in `error`.
    bool compile(const std::string &text, std::string &error) {
        reset();
        if (text.empty()) return true;
        int rc = regcomp(&re_, text.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char buf[256];
            regerror(rc, &re_, buf, sizeof buf);
            error = buf;
            return false;
        }
        set_ = true;
        return true;
    }
    // Whether the pattern occurs anywhere in `text`.
    bool matches(const std::string &text) const {
        return set_ && regexec(&re_, text.c_str(), 0, nullptr, 0) == 0;
    }

  private:
    void reset() {
        if (set_) regfree(&re_);
        set_ = false;
    }
    regex_t re_{};
    bool set_ = false;
};

struct Exclusions {
    Pattern partial; // matched against the full path
    Pattern full;    // the same; kept apart for the reason in the excluded-items log
};

constexpr size_t k_pattern_line_max = 127;
const char k_partial_marker[] = "PARTIAL_EXCLUDE_STRING";
const char k_full_marker[] = "FULL_EXCLUDE_STRING";

// Reads the exclusion file `path` into `ex`. A file that cannot be opened is
// ignored; one with more lines than the tool keeps, a line longer than 127
// characters, or a pattern that does not compile is refused (message
// printed, false).
bool read_exclusions(Tool tool, const std::string &path, Exclusions &ex) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return true;
    const size_t max_lines = tool == Tool::list ? 10 : 32;
    // No accepted file is longer than this; one more byte shows that a file
    // is, and what was read of it then shows which limit it breaks.
    const size_t limit = max_lines * (k_pattern_line_max + 1);
    std::string text(limit + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);

    const std::vector<std::string> lines = split_lines(text);
    for (const std::string &line : lines) {
        if (line.size() > k_pattern_line_max) {
            rprintf(FERROR, "exclude file[%s] has a line longer than %zu characters. Unable to continue.\n",
                    path.c_str(), k_pattern_line_max);
            return false;
        }
    }
    if (lines.size() > max_lines) {
        rprintf(FERROR, "exclude file[%s] has more than %zu lines. Unable to continue.\n", path.c_str(),
                max_lines);
        return false;
    }

    // The listing wants the marker as the whole line, the size tool anywhere
    // in it.
    auto is_marker = [tool](const std::string &line, const char *marker) {
        return tool == Tool::list ? line == marker : line.find(marker) != std::string::npos;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        Pattern *target = is_marker(lines[i], k_partial_marker) ? &ex.partial
                          : is_marker(lines[i], k_full_marker)  ? &ex.full
                                                                : nullptr;
        if (!target) continue;
        const std::string pattern = i + 1 < lines.size() ? lines[++i] : std::string();
        std::string error;
        if (!target->compile(pattern, error)) {
            rprintf(FERROR, "unable to use the exclude pattern[%s]: %s. Unable to continue.\n",
                    pattern.c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

// ---- request file ----

enum class Param {
    recursive,
    include_dir,
    include_mtime,
    pid_path,
    output_file,
    error_file,
    split_count,
    dir_name,
    exclude_file,
    excluded_list,
};

struct ParamRow {
    const char *name;
    Param param;
    bool exact; // the whole line, else the name within the text before "="
    bool both;  // read by the size tool too, else by the listing only
};

// In the order a line is tested; the first row that matches takes it.
constexpr ParamRow k_params[] = {
    {"--recursive", Param::recursive, true, false},
    {"--include-dir", Param::include_dir, true, false},
    {"--includeModDateTime", Param::include_mtime, true, false},
    {"--pid-path", Param::pid_path, false, true},
    {"--output-file", Param::output_file, false, false},
    {"--error-file", Param::error_file, false, false},
    {"--split-count", Param::split_count, false, false},
    {"--dir-name", Param::dir_name, false, true},
    {"--exclude-file", Param::exclude_file, false, true},
    {"--excluded-list", Param::excluded_list, false, false},
};

constexpr int k_default_split_count = 10000;

struct Request {
    unique_fd pid_lock;
    bool have_pid = false;
    std::optional<std::string> dir_name, output_file, error_file;
    std::string excluded_list; // empty: no excluded-items log
    int split_count = k_default_split_count;
    bool recursive = false, include_dir = false, include_mtime = false;
    Exclusions exclusions;
};

// Opens the pid file (created when missing, nothing written into it) and
// takes an exclusive lock without waiting for it.
bool start_pid(unique_fd &pid_fd, const std::string &path) {
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0777));
    if (!fd) {
        rprintf(FERROR, "unable to open the pid file[%s]\n", path.c_str());
        return false;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
        rprintf(FERROR, "unable to lock the pid file[%s]\n", path.c_str());
        return false;
    }
    pid_fd = std::move(fd);
    return true;
}

// The value of a required path parameter; false (message printed) when it is
// empty.
bool take_path(std::optional<std::string> &slot, const std::string &value, const char *missing) {
    if (value.empty()) {
        rprintf(FERROR, "%s", missing);
        return false;
    }
    slot = value;
    return true;
}

const char k_dir_missing[] = "dir name is missing. Unable to continue.\n";
const char k_output_missing[] = "output file path is missing. Unable to continue.\n";
const char k_error_missing[] = "error file path is missing. Unable to continue.\n";
const char k_pid_missing[] = "pid file path is missing. Unable to continue.\n";

bool take_param(Tool tool, Request &rq, Param param, const std::string &value) {
    switch (param) {
    case Param::recursive:
        rq.recursive = true;
        return true;
    case Param::include_dir:
        rq.include_dir = true;
        return true;
    case Param::include_mtime:
        rq.include_mtime = true;
        return true;
    case Param::pid_path:
        if (value.empty()) {
            rprintf(FERROR, "%s", k_pid_missing);
            return false;
        }
        rq.have_pid = true;
        return start_pid(rq.pid_lock, value);
    case Param::dir_name:
        return take_path(rq.dir_name, value, k_dir_missing);
    case Param::output_file:
        return take_path(rq.output_file, value, k_output_missing);
    case Param::error_file:
        return take_path(rq.error_file, value, k_error_missing);
    case Param::split_count: {
        if (value.empty()) return true;
        long long n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > INT_MAX) {
            rprintf(FERROR, "split count is not a positive number[%s]. Unable to continue.\n", value.c_str());
            return false;
        }
        rq.split_count = static_cast<int>(n);
        return true;
    }
    case Param::exclude_file:
        return value.empty() || read_exclusions(tool, value, rq.exclusions);
    case Param::excluded_list:
        rq.excluded_list = value;
        return true;
    }
    return true;
}

// Reads the request file into `rq`, taking the pid lock on the way; false
// (message printed) when the run cannot go on.
bool read_request(Tool tool, const std::string &path, Request &rq) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        rprintf(FERROR, "unable to open the ouput file[%s]\n", path.c_str());
        return false;
    }
    skip_bom_fd(fd.get());
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }

    for (const std::string &line : split_lines(text, "\r\n")) {
        const size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        for (const ParamRow &row : k_params) {
            if (tool == Tool::size && !row.both) continue;
            if (row.exact ? line != row.name : key.find(row.name) == std::string::npos) continue;
            if (!take_param(tool, rq, row.param, value)) return false;
            break;
        }
    }

    // A parameter that the run needs and the file does not name at all fails
    // as an empty one does.
    const char *missing = !rq.have_pid ? k_pid_missing : !rq.dir_name ? k_dir_missing : nullptr;
    if (!missing && tool == Tool::list)
        missing = !rq.output_file ? k_output_missing : !rq.error_file ? k_error_missing : nullptr;
    if (missing) {
        rprintf(FERROR, "%s", missing);
        return false;
    }
    return true;
}

// ---- directory size ----

class SizeVisitor : public DirVisitor {
  public:
    explicit SizeVisitor(const Exclusions &ex) : ex_(ex) {}
    long long total = 0; // bytes in the regular files seen

    bool excluded(const std::string &path) override {
        return ex_.partial.matches(path) || ex_.full.matches(path);
    }
    void status_failed(const std::string &path, int err) override {
        rprintf(FERROR, "IOERROR %s, : %s\n", path.c_str(), strerror(err));
    }
    void folder_failed(const std::string &path, int) override {
        rprintf(FERROR, "unable to open the directory[%s]\n", path.c_str());
    }
    WalkStep visit(const WalkEntry &e) override {
        if (e.is_folder) return WalkStep::descend;
        total += e.st->st_size;
        return WalkStep::next;
    }

  private:
    const Exclusions &ex_;
};

int get_dir_size(const Request &rq) {
    SizeVisitor v(rq.exclusions);
    if (walk_tree(*rq.dir_name, v) == WalkResult::top_failed) {
        // Nothing could be measured: no total, so that a failure is not read
        // as an empty folder.
        rprintf(FERROR, "unable to open the directory[%s]\n", rq.dir_name->c_str());
        return 1;
    }
    rprintf(FINFO, "%lld\n", v.total);
    return 0;
}

// ---- directory listing ----

const char k_list_tail[] = "{\"name\":\"\",\"size\":\"\"}]}]}";

// The output files of a listing. Entry text is gathered in a buffer and
// written in large pieces; the file being written has the base path and is
// renamed to "BASE_INDEX" once finished. A failure is kept in `failure()`.
class OutputSet {
  public:
    OutputSet(const std::string &base, const std::string &escaped_folder, int split)
        : base_(base),
          head_("{\"folderData\":[{\"folderPath\":\"" + escaped_folder + "\"},{\"folderList\":["),
          split_(split) {
        buf_.reserve(k_flush_at + 64 * 1024);
    }
    ~OutputSet() { abandon(); }

    // Starts a file: creates the base path and puts the head in the buffer.
    bool begin() {
        fd_.reset(open(base_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd_) return fail("unable to open the output file[" + base_ + "]\n");
        buf_ = head_;
        entries_ = 0;
        return true;
    }
    // Entry text goes here, each entry ending in "},".
    std::string &text() { return buf_; }
    // Counts the entry just added; finishes the file at the split count and
    // starts the next one.
    bool entry_done() {
        if (buf_.size() >= k_flush_at && !flush()) return false;
        if (++entries_ < split_) return true;
        return finish() && begin();
    }
    // Writes the tail, closes the file and gives it its indexed name.
    bool finish() {
        buf_ += k_list_tail;
        if (!flush()) return false;
        if (close(fd_.release()) < 0) return fail("unable to write the output file[" + base_ + "]\n");
        const std::string name = base_ + "_" + std::to_string(++index_);
        if (rename(base_.c_str(), name.c_str()) < 0)
            return fail("unable to rename the output file[" + base_ + "] to [" + name + "]\n");
        return true;
    }
    // Removes an unfinished file, so that only complete documents remain.
    void abandon() {
        if (!fd_) return;
        fd_.reset();
        unlink(base_.c_str());
    }
    const std::string &failure() const { return failure_; }

  private:
    static constexpr size_t k_flush_at = 256 * 1024;

    bool flush() {
        if (!write_all(fd_.get(), buf_.data(), buf_.size()))
            return fail("unable to write the output file[" + base_ + "]: " + strerror(errno) + "\n");
        buf_.clear();
        return true;
    }
    bool fail(std::string text) {
        failure_ = std::move(text);
        return false;
    }

    std::string base_, head_;
    int split_;
    unique_fd fd_;
    std::string buf_;
    int entries_ = 0; // entries in the current file
    int index_ = 0;   // index of the last finished file
    std::string failure_;
};

class ListVisitor : public DirVisitor {
  public:
    ListVisitor(const Request &rq, OutputSet &out, FILE *errors, FILE *excluded_log, const std::string &top)
        : rq_(rq), out_(out), errors_(errors), log_(excluded_log), escaped_(json_escaped(top)),
          top_len_(escaped_.size()) {
        levels_.push_back({top.size(), escaped_.size()});
    }

    bool excluded(const std::string &path) override {
        const char *reason = rq_.exclusions.partial.matches(path) ? "Partial"
                             : rq_.exclusions.full.matches(path)  ? "Full"
                                                                  : nullptr;
        if (!reason) return false;
        if (log_) {
            time_t now = time(nullptr);
            char when[64] = "";
            ctime_r(&now, when);
            when[strcspn(when, "\n")] = '\0';
            fprintf(log_, "[%s] [EXCLUDED] [%s]. Reason: %s path excluded item.\n", when, path.c_str(),
                    reason);
        }
        return true;
    }
    void status_failed(const std::string &path, int err) override {
        fprintf(errors_, "IOERROR %s, : %s\n", path.c_str(), strerror(err));
    }
    void folder_failed(const std::string &path, int) override {
        fprintf(errors_, "unable to open the directory [%s]\n", path.c_str());
    }
    bool wants_folder_status() const override { return rq_.include_dir && rq_.include_mtime; }

    WalkStep visit(const WalkEntry &e) override {
        if (e.is_folder && !rq_.include_dir) return rq_.recursive ? WalkStep::descend : WalkStep::next;
        std::string &t = out_.text();
        t += "{\"name\":\"";
        if (rq_.recursive) {
            // Files are named relative to the listed folder ("/SUB/NAME"),
            // folders by the path of the folder they are in.
            if (e.is_folder)
                t += escaped_;
            else
                t.append(escaped_, top_len_);
            t += '/';
        }
        append_json_escaped(t, e.name);
        if (e.is_folder) {
            t += "\",\"size\":\"NA\",\"type\":\"D\"";
        } else {
            t += "\",\"size\":\"";
            append_number(t, e.st->st_size);
            t += rq_.include_dir ? "\",\"type\":\"F\"" : "\"";
        }
        if (rq_.include_mtime) {
            t += ",\"mtime\":\"";
            append_number(t, e.st->st_mtime);
            t += '"';
        }
        t += "},";
        if (!out_.entry_done()) return WalkStep::stop;
        return e.is_folder && rq_.recursive ? WalkStep::descend : WalkStep::next;
    }

    // The escaped path of the current folder grows by the escaped part that
    // the subfolder's path adds; escaping per character makes that equal to
    // escaping the whole path.
    void enter_folder(const std::string &path) override {
        const size_t raw = levels_.back().raw;
        append_json_escaped(escaped_, std::string_view(path).substr(raw));
        levels_.push_back({path.size(), escaped_.size()});
    }
    void leave_folder() override {
        levels_.pop_back();
        escaped_.resize(levels_.back().escaped);
    }

  private:
    static void append_number(std::string &t, long long n) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
        t.append(digits, end);
    }

    struct Level {
        size_t raw;     // length of the folder's path
        size_t escaped; // length of its escaped form
    };
    const Request &rq_;
    OutputSet &out_;
    FILE *errors_;
    FILE *log_;
    std::string escaped_;  // escaped path of the current folder
    const size_t top_len_; // length of the escaped top folder path
    std::vector<Level> levels_;
};

// A failure that ends the listing: on the error channel and in the error file.
int listing_failed(FILE *errors, const std::string &text) {
    rputs(FERROR, text);
    if (errors) fputs(text.c_str(), errors);
    return 1;
}

int get_dir_list(const Request &rq) {
    const std::string &top = *rq.dir_name;
    OutputSet out(*rq.output_file, json_escaped(top), rq.split_count);
    if (!out.begin()) return listing_failed(nullptr, out.failure());
    FilePtr errors(fopen(rq.error_file->c_str(), "w"));
    if (!errors) return listing_failed(nullptr, "unable to open the error file[" + *rq.error_file + "]\n");
    FilePtr log;
    if (!rq.excluded_list.empty()) {
        log.reset(fopen(rq.excluded_list.c_str(), "w"));
        if (!log) return listing_failed(nullptr, "unable to open the error file[" + rq.excluded_list + "]\n");
    }

    ListVisitor v(rq, out, errors.get(), log.get(), top);
    switch (walk_tree(top, v)) {
    case WalkResult::top_failed:
        // No listing at all rather than one that looks like an empty folder.
        return listing_failed(errors.get(), "unable to open the directory [" + top + "]\n");
    case WalkResult::stopped:
        return listing_failed(errors.get(), out.failure());
    case WalkResult::done:
        break;
    }
    if (!out.finish()) return listing_failed(errors.get(), out.failure());
    if (!close_checked(errors))
        return listing_failed(nullptr, "unable to write the error file[" + *rq.error_file + "]\n");
    if (!close_checked(log))
        return listing_failed(nullptr, "unable to write the error file[" + rq.excluded_list + "]\n");
    return 0;
}

// ---- help ----

const char *const k_size_help[] = {
    "   --dir-name=DIR_PATH\t\twhere DIR_PATH will be the folder path for which the size will be calculated.",
    "   --pid-path=PID_FILE_PATH\twhere PID_FILE_PATH is the path where the pid file will be stored.",
};

const char *const k_list_help[] = {
    "   --dir-name=DIR_PATH\t\t\twhere DIR_PATH will be the folder path for which we want to list the items.",
    "   --output-file=OUTPUT_FILE_PATH\twhere OUTPUT_FILE_PATH is the path for Output file on which output "
    "data will "
    "be stored.",
    "   --error-file=ERROR_FILE_PATH\t\twhere ERROR_FILE_PATH is the path for the Error file on which all "
    "errors will "
    "be stored.",
    "   --pid-path=PID_FILE_PATH\t\twhere PID_FILE_PATH is the path where the pid file will be stored.",
    "   --excluded-list=EXCLUDE_INFO_FILE\twhere EXCLUDE_INFO_FILE will be the path of the file where we "
    "write the "
    "excluded list items to display get display in operation log.",
    "   --exclude-file=EXCLUDE_STRING_FILE\twhere EXCLUDE_STRING_FILE will be the path of the file where we "
    "write "
    "which regex to be matched in order to exclude.",
    "   --recursive\t\t\t\tif used items will be listed recursively.",
    "   --include-dir\t\t\tif used then sub folders name will also be listed as an item in the final output.",
    "   --includeModDateTime\t\t\tif used then modified date and time of each item will also be listed in "
    "the final "
    "output.",
    "   --split-count=NUMBER\t\t\twhere NUMBER will be the number of items must be written in one output "
    "file. Once "
    "items in the current output file reaches to NUMBER, a new output file will be created with name "
    "<OUTPUT_FILE_PATH>_<index>. Each file will have records equal to NUMBER given to this argument. Here "
    "<index> "
    "appended to output file name will start with 1 and every time increment by one.",
};

} // namespace

int perform_request(const std::string &tool_name, const std::string &request_file) {
    const Tool tool = tool_name == "--getDirList" ? Tool::list : Tool::size;
    Request rq;
    if (!read_request(tool, request_file, rq)) return 1;
    return tool == Tool::list ? get_dir_list(rq) : get_dir_size(rq);
}

void display_help(const std::string &tool_name) {
    const std::string rule(108, '=');
    std::string text = rule + "\n" + std::string(42, ' ') + "Modified Data: 05-07-2023" +
                       std::string(11, '\t') + "\n" + rule + "\n";
    if (tool_name == "--getDirList") {
        for (const char *line : k_list_help)
            text += std::string(line) + "\n";
    } else {
        for (const char *line : k_size_help)
            text += std::string(line) + "\n";
    }
    rputs(FINFO, text);
}

} // namespace vomra
