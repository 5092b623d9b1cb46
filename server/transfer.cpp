/*
 * Starts a backup or a restore on the session's socket and holds the helpers both directions need:
 * path mapping, in-sync texts, the account's seed and the early ends of a session. run_transfer
 * fills one TransferRun, sends the seed, turns multiplexing on, resolves the base folder and hands
 * the run to run_restore or run_backup. Stream failures, violations and fatal errors all meet in
 * TransferRun::end, which runs the before_end hook first. A normal finish goes straight to the
 * session's end and leaves that hook alone.
 */
#include "transfer.h"

#include <cstdio>
#include <unistd.h>

#include "protect/pathcrypt.h"
#include "report/escape.h"
#include "store.h"
#include "transfer/checksum.h"
#include "transfer/io.h"
#include "transfer/mdfour.h"
#include "transfer/sums.h"
#include "transfer_parts.h"
#include "util/errcode.h"
#include "util/log.h"
#include "util/util.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

constexpr const char *k_module_prefix = "pelmora";
constexpr int64_t k_seed_max = 0x7FFFFFFF;

} // namespace

std::string item_path_of(const std::string &base, const std::string &name) {
    if (name.empty() || name == ".") return base == "/" ? std::string("/") : base;
    const std::string joined = normalise_item_path(base + "/" + name);
    // With base "/" a name like "./." normalises to nothing, just as a refused name does. Probing
    // it below a dummy folder tells the two apart: "./." leaves "/x" there, a refused name leaves
    // "".
    if (joined.empty()) {
        // Only a name made of "." elements leaves nothing: it names the base.
        if (normalise_item_path("/x/" + name) == "/x") return base;
        return "";
    }
    return joined;
}

std::string base_of_remote_path(const std::string &remote_path) {
    // The module name comes first ("pelmora", the only one served).
    std::string rest = remote_path;
    const std::string module = k_module_prefix;
    // The slash is part of the comparison, so "pelmorax/docs" is not cut to "x/docs". It falls to
    // the next branch, which drops any first element: "pelmora/docs" and "other/docs" both give
    // "/docs".
    if (rest == module || rest.compare(0, module.size() + 1, module + "/") == 0) {
        rest.erase(0, module.size());
    } else if (size_t slash = rest.find('/'); slash != std::string::npos) {
        rest.erase(0, slash);
    } else {
        rest.clear();
    }
    if (rest.find_first_not_of("/.") == std::string::npos) {
        // Only slashes and dots: the root, unless a ".." hides in it.
        return rest.find("..") == std::string::npos ? "/" : "";
    }
    return normalise_item_path(rest);
}

std::string in_sync_text(const InSyncLine &l) {
    char line[k_report_max];
    // The sizes become doubles for the %.0f columns. The file counts as complete without any
    // transfer, hence the fixed 100 percent, zero rate and zero remaining time, and an offset
    // column that repeats the size.
    const double size = static_cast<double>(l.size), done = static_cast<double>(l.transferred),
                 total = static_cast<double>(l.total);
    if (l.xml) {
        const std::string name = replace_items_for_xml(l.name);
        if (l.add_progress)
            snprintf(
                line, sizeof line,
                "<item offset=\"%.0f\" size=\"%.0f\" tottrf_sz=\"%.0f\" tot_sz=\"%.0f\" cum_size=\"%lld\" "
                "per=\"%d%%\" rate_trf=\"%.2f%s\" remain_time=\"%d:%d:%d\" trf_type=\"FILE IN SYNC\" "
                "fname=\"%s\"/>\n",
                size, size, done, total, 0LL, 100, 0.0, "kB/s", 0, 0, 0, name.c_str());
        else
            snprintf(
                line, sizeof line,
                "<item size=\"%.0f\" tottrf_sz=\"%.0f\" tot_sz=\"%.0f\" per=\"%d%%\" rate_trf=\"%.2f%s\" "
                "trf_type=\"FILE IN SYNC\" fname=\"%s\"/>\n",
                size, done, total, 100, 0.0, "kB/s", name.c_str());
    } else if (l.add_progress) {
        snprintf(line, sizeof line,
                 "[%15.0f] [%15.0f] [%15.0f] [%15.0f] [%lld] [%3d%%] [%7.2f%s] [%4d:%02d:%02d] [FILE IN "
                 "SYNC] [%s]\n",
                 size, size, done, total, 0LL, 100, 0.0, "kB/s", 0, 0, 0, l.name.c_str());
    } else {
        snprintf(line, sizeof line, "[%15.0f] [%15.0f] [%15.0f] [%3d%%] [%7.2f%s] [FILE IN SYNC] [%s]\n",
                 size, done, total, 100, 0.0, "kB/s", l.name.c_str());
    }
    return line;
}

std::string sync_size_text(int64_t bytes) {
    return std::string(k_sync_size_marker) + std::to_string(bytes) + "\n";
}

// "/docs/a" gives "/docs" and "a", "/a" gives "/" and "a", and a bare "a" leaves dirname empty.
// The root becomes "/" with basename ".".
void split_entry_name(const std::string &name, file_struct &f) {
    f.dirname.clear();
    if (name == "/") {
        f.dirname = "/";
        f.basename = ".";
    } else if (size_t slash = name.rfind('/'); slash == std::string::npos) {
        f.basename = name;
    } else {
        f.dirname = slash == 0 ? std::string("/") : name.substr(0, slash);
        f.basename = name.substr(slash + 1);
    }
}

int64_t account_checksum_seed(const Account &a) {
    // The seed follows from the account id and user name alone, so nothing needs to be stored.
    // Changing this text or either value changes the seed, and blocks stored earlier would no
    // longer match.
    const std::string text = "vomrad checksum seed\n" + std::to_string(a.id) + "\n" + a.user;
    unsigned char digest[k_md4_digest_len];
    mdfour(digest, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    const uint32_t r = static_cast<uint32_t>(get_int32(digest));
    // The remainder lies in 0 .. 2^31-2 and the 1 moves it off zero: 0x7FFFFFFF gives 1,
    // 0xFFFFFFFF gives 2.
    return static_cast<int64_t>(r % k_seed_max) + 1; // 1 .. 2^31-1: never -1, never -999
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void TransferRun::text(int code, const std::string &text) {
    std::string coded;
    if (encrypt_params(text, coded, false, *tc->login_enc) <= 0) {
        log_event("error", "cannot code a text for the client");
        return;
    }
    if (coded.size() >= k_msg_text_max) return; // the client would refuse it
    ps->message(code, coded);
}

void TransferRun::end(int code, const std::string &what) {
    if (before_end) {
        // The hook is moved out and cleared before it runs, so a failure inside it that comes back
        // to end() does not start it a second time.
        std::function<void()> f = std::move(before_end);
        before_end = nullptr;
        f();
    }
    tc->end(code, what);
    _exit(code);
}

void TransferRun::violation(const std::string &what) {
    end(RERR_PROTOCOL, what);
}

void TransferRun::fatal(const std::string &msg, int code) {
    log_event("error", msg);
    text(MSG_ERROR, "@ERROR: " + msg + "\n");
    // The error text is only queued so far; draining has to come before the end or the client
    // might not see it. The end gets an empty reason because the message is already logged.
    ps->drain();
    end(code, "");
}

bool TransferRun::fault(Fault kind, const std::string &path) {
    const std::vector<FaultKnob> &knobs = tc->cfg->faults;
    if (fault_used.size() < knobs.size()) fault_used.resize(knobs.size(), false);
    for (size_t i = 0; i < knobs.size(); ++i) {
        if (fault_used[i] || knobs[i].kind != kind) continue;
        const FaultScope here = args->sender ? FaultScope::restore : FaultScope::backup;
        if (knobs[i].scope != FaultScope::both && knobs[i].scope != here) continue;
        const std::string &f = knobs[i].file;
        // A knob without a file fits every path; "a.txt" fits "/docs/a.txt" by its base name. Each
        // knob fires once per run.
        if (!f.empty() && f != path && f != base_name(path)) continue;
        fault_used[i] = true;
        log_event("operation", "fault made for " + path);
        return true;
    }
    return false;
}

void run_transfer(TransferContext &tc, const RemoteArgs &args) {
    TransferRun run;
    // The failure callback refers to run, so run is declared first and outlives the stream.
    PeerStream ps(tc.fd, tc.cfg->session_timeout,
                  [&run](int code, const std::string &what) { run.end(code, what); });
    run.tc = &tc;
    run.args = &args;
    run.ps = &ps;
    run.seed = account_checksum_seed(*tc.account);
    set_checksum_protocol(tc.protocol);
    stream.protocol_version = tc.protocol;

    // The seed goes out raw: the client reads it before its input is multiplexed.
    ps.put_longint(run.seed);
    ps.start_multiplex();

    run.base = base_of_remote_path(args.remote_path);
    if (run.base.empty()) run.fatal("invalid remote path");
    run.vdir = versions_dir(tc.cfg->root, tc.account->id, args.transfer.device);
    if (args.sender)
        run_restore(run);
    else
        run_backup(run);
    tc.end(RERR_OK, "");
    _exit(RERR_OK);
}

} // namespace vomra::vomrad
