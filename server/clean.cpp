// Cleaning old versions ("--clean-versions" and its variants), after
// "@VOMRAD: OK" of a key-validation login (no login pair).
//
//   in    the list's lines as plain strings (int n, n bytes), then int 0;
//         a line is a stored file's path, optionally followed by a tab and
//         a version number: without a number every version older than the
//         current one is meant, with one that version (never the current)
//   out   one plain string, the report (ends with a line feed)
//
// A removed version's row goes first (one transaction per file), then its
// piece list; its chunk file is deleted once no remaining version's piece
// list names it (a matched block points at the version that holds its
// ciphertext). A chunk file still named is remembered and freed by a later
// cleaning once nothing names it any more. A crash between the steps leaves
// files behind, never a version without its bytes.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "op_wire.h"
#include "ops.h"
#include "ops/reply.h"
#include "store.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/util.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

constexpr int32_t k_line_max = 8192;
constexpr size_t k_lines_max = 1000000;
// Lines named in the report at most (problems).
constexpr size_t k_report_problems_max = 100;

struct Target {
    std::string path;
    int32_t number = 0; // 0: every old version
};

std::optional<Target> parse_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Target t;
    if (size_t tab = line.rfind('\t'); tab != std::string::npos) {
        const std::string n = line.substr(tab + 1);
        if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        t.number = std::stoi(n);
        if (t.number <= 0) return std::nullopt;
        line.resize(tab);
    }
    t.path = normalise_item_path(line);
    if (t.path.empty()) return std::nullopt;
    return t;
}

// The version ids the piece lists in `dir` name as holders of ciphertext
// (temporary lists of versions being stored included).
std::set<int64_t> referenced_chunks(const std::string &dir) {
    std::set<int64_t> refs;
    DIR *d = opendir(dir.c_str());
    if (!d) return refs;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 8 || name.compare(name.size() - 7, 7, ".pieces") != 0) continue;
        unique_fd fd(open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        std::vector<Piece> pieces;
        if (!read_piece_list(fd.get(), pieces)) continue;
        for (const Piece &p : pieces)
            if (p.source) refs.insert(p.source);
    }
    closedir(d);
    return refs;
}

// Frees the chunk files of removed versions on one device that no piece list
// names any more; returns the bytes freed.
int64_t free_chunks(const OpContext &c, const std::string &device, const std::vector<int64_t> &removed) {
    const std::string dir = versions_dir(c.cfg->root, c.account->id, device);
    std::string err;
    for (int64_t id : removed) {
        if (unlink(piece_file_path(dir, id).c_str()) < 0 && errno != ENOENT)
            log_event("error", "cannot remove " + piece_file_path(dir, id) + ": " + strerror(errno));
    }
    std::vector<int64_t> candidates = removed, kept;
    if (!c.catalogue->released_chunks(c.account->id, device, kept, err)) c.catalogue_failed(err);
    candidates.insert(candidates.end(), kept.begin(), kept.end());
    const std::set<int64_t> refs = referenced_chunks(dir);
    int64_t freed = 0;
    for (int64_t id : candidates) {
        const std::string chunks = chunk_file_path(dir, id);
        if (refs.count(id)) {
            if (!c.catalogue->add_released_chunks(c.account->id, device, id, err)) c.catalogue_failed(err);
            continue;
        }
        struct stat st {};
        const bool present = lstat(chunks.c_str(), &st) == 0;
        if (present && unlink(chunks.c_str()) < 0) {
            log_event("error", "cannot remove " + chunks + ": " + strerror(errno));
            continue;
        }
        if (present) freed += st.st_size;
        if (!c.catalogue->drop_released_chunks(c.account->id, device, id, err)) c.catalogue_failed(err);
    }
    sync_store_folder(dir, err);
    return freed;
}

std::string answer_status(const OpContext &c) {
    std::string err;
    std::optional<CleanState> s = c.catalogue->clean_state(c.account->id, err);
    if (!s) c.catalogue_failed(err);
    if (s->pid) return "cleaning of old versions running since " + timestring(static_cast<time_t>(s->started)) + "\n";
    if (!s->ended) return "no cleaning of old versions has run yet\n";
    return "last cleaning of old versions ended " + timestring(static_cast<time_t>(s->ended)) + ": " + s->result;
}

} // namespace

bool is_clean_versions_code(int code) {
    return (code >= 56 && code <= 61) || code == 74;
}

void serve_clean_versions(const OpContext &c) {
    const int code = c.op_code;
    std::vector<std::string> lines;
    size_t total = 0;
    for (;;) {
        const int32_t n = read_int(c.fd);
        if (n <= 0) break;
        if (n > k_line_max) c.finish(RERR_PROTOCOL, "clean-versions: a line of " + std::to_string(n) + " bytes");
        if (lines.size() == k_lines_max) c.finish(RERR_PROTOCOL, "clean-versions: too many lines");
        // The list as a whole is bounded like every other request's records.
        total += static_cast<size_t>(n);
        if (total > k_request_bytes_max)
            c.finish(RERR_PROTOCOL, "clean-versions: a request of more than " +
                                        std::to_string(k_request_bytes_max) + " bytes");
        lines.push_back(read_sbuf(c.fd, static_cast<size_t>(n)));
    }
    std::string err, answer;
    if (code == 57) {
        answer = c.catalogue->request_clean_stop(c.account->id, err)
                     ? "a stop was requested for the running cleaning of old versions\n"
                     : "no cleaning of old versions is running\n";
        if (!err.empty()) c.catalogue_failed(err);
        c.send(plain_string_record(answer));
        log_event("operation", "clean-versions stop: " + answer.substr(0, answer.size() - 1));
        c.finish(RERR_OK);
    }
    if (code == 59) {
        answer = answer_status(c);
        c.send(plain_string_record(answer));
        log_event("operation", "clean-versions status");
        c.finish(RERR_OK);
    }
    const bool trash_only = code == 58 || code == 60;
    const bool report_only = code == 60 || code == 61 || code == 74;
    if (!report_only && !c.catalogue->start_clean(c.account->id, getpid(), static_cast<int64_t>(time(nullptr)), err)) {
        if (!err.empty()) c.catalogue_failed(err);
        c.send(plain_string_record("@ERROR: a cleaning of old versions is running already\n"));
        c.finish(RERR_OK);
    }
    int64_t versions = 0, files = 0, bytes = 0;
    std::vector<std::string> problems;
    std::map<std::string, std::vector<int64_t>> removed; // per device
    bool stopped = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!report_only && i % 100 == 99 && c.catalogue->clean_stop_requested(c.account->id)) {
            stopped = true;
            break;
        }
        std::optional<Target> t = parse_line(lines[i]);
        if (!t) {
            problems.push_back("invalid line: " + lines[i]);
            continue;
        }
        std::vector<ItemRow> items;
        if (!c.catalogue->find_items(c.account->id, t->path, items, err)) c.catalogue_failed(err);
        bool exists = false, number_seen = false;
        for (const ItemRow &item : items) {
            if (item.is_dir) continue;
            exists = true;
            std::vector<VersionRow> vs;
            if (!c.catalogue->versions_of(item.id, vs, err)) c.catalogue_failed(err);
            std::vector<const VersionRow *> chosen;
            for (const VersionRow &v : vs) {
                if (t->number && v.number != t->number) continue;
                number_seen = true;
                if (v.id == item.current || (trash_only && !v.trash)) {
                    if (t->number)
                        problems.push_back("kept: " + t->path + " version " + std::to_string(v.number) +
                                           (v.id == item.current ? " is the current version" : " is not in the trash"));
                    continue;
                }
                chosen.push_back(&v);
            }
            if (chosen.empty()) continue;
            ++files;
            if (report_only) {
                for (const VersionRow *v : chosen) {
                    ++versions;
                    bytes += v->chunk_bytes;
                }
                continue;
            }
            if (!c.catalogue->begin(err)) c.catalogue_failed(err);
            for (const VersionRow *v : chosen) {
                if (!c.catalogue->remove_version(v->id, err)) {
                    c.catalogue->rollback();
                    c.catalogue_failed(err);
                }
            }
            if (!c.catalogue->commit(err)) c.catalogue_failed(err);
            for (const VersionRow *v : chosen) {
                ++versions;
                removed[item.device].push_back(v->id);
                log_event("operation", "removed " + item.path + " version " + std::to_string(v->number));
            }
        }
        if (!exists)
            problems.push_back("not found: " + t->path);
        else if (t->number && !number_seen)
            problems.push_back("not found: " + t->path + " version " + std::to_string(t->number));
    }
    for (const auto &[device, ids] : removed)
        bytes += free_chunks(c, device, ids);
    if (code == 74)
        answer = "old versions of the listed files: " + std::to_string(versions) + " version(s) of " +
                 std::to_string(files) + " file(s), " + bytes_text(bytes) + "\n";
    else if (report_only)
        answer = "would remove " + std::to_string(versions) + " version(s) of " + std::to_string(files) +
                 " file(s), " + bytes_text(bytes) + " stored (nothing was changed)\n";
    else
        answer = "removed " + std::to_string(versions) + " version(s) of " + std::to_string(files) + " file(s), " +
                 bytes_text(bytes) + " freed" + (stopped ? " (stopped on request)" : "") + "\n";
    for (size_t i = 0; i < problems.size() && i < k_report_problems_max; ++i)
        answer += problems[i] + "\n";
    if (problems.size() > k_report_problems_max)
        answer += std::to_string(problems.size() - k_report_problems_max) + " more problem(s)\n";
    if (!report_only && !c.catalogue->finish_clean(c.account->id, static_cast<int64_t>(time(nullptr)),
                                                   answer.substr(0, answer.find('\n') + 1), err))
        c.catalogue_failed(err);
    c.send(plain_string_record(answer));
    log_event("operation", "clean-versions " + std::to_string(code) + ": " + answer.substr(0, answer.find('\n')));
    c.finish(RERR_OK);
}

} // namespace vomra::vomrad
