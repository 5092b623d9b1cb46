#include "report/progress.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <sys/time.h>
#include <unistd.h>

#include "report/escape.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

namespace {

// One sample of a file's progress: when, and how many bytes were done then.
struct ProgressSample {
    int64_t time_us = 0;
    int64_t ofs = 0;
};

struct ProgressState {
    bool in_progress = false; // a file's measurement has started (ph_start is set)
    ProgressSample ph_start;  // start of the current file's measurement
    ProgressSample ph_list[k_progress_history];
    int newest_hpos = 0;
    int oldest_hpos = 0;
    int64_t total_transferred_size = 0; // bytes of the files finished in this run
    int64_t cuminctrfsize = 0;          // matched bytes of the run
    int64_t syncfilesize = 0;           // in-sync size reported by the server
    int totalversions = 0;              // portable: version count of the file
    std::string storename_xml;          // portable: escaped store folder id
    std::string machinename_xml;        // portable: escaped machine name
    std::string encrypt_out_buf;        // portable: encrypted name
};

ProgressState st;

int64_t system_clock_us() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

ProgressClock progress_clock = system_clock_us;

// Whole milliseconds from `from` to `to`: the seconds difference times 1000
// plus the microseconds difference divided by 1000 (truncated), as the
// displayed rates have always been computed.
int64_t msdiff(int64_t from_us, int64_t to_us) {
    int64_t sec = to_us / 1000000 - from_us / 1000000;
    int64_t usec = to_us % 1000000 - from_us % 1000000;
    return sec * 1000 + usec / 1000;
}

[[gnu::format(printf, 1, 2)]] std::string strfmt(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), format, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

// PER: 100 when the file is done, else the integer part of ofs * 100 / size.
// A size of 0 (or an offset beyond an empty file) counts as done; the value
// is kept within the int range for offsets far beyond the size.
int percent_done(int64_t ofs, int64_t size) {
    if (ofs == size || size <= 0) return 100;
    __int128 p = static_cast<__int128>(ofs) * 100 / size;
    if (p > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (p < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(p);
}

// Hours, minutes and seconds of a time in seconds (integer parts, as for a
// remaining time); bounded so that an absurd estimate cannot overflow.
void split_time(double seconds, int &h, int &m, int &s) {
    constexpr double limit = 3600.0 * std::numeric_limits<int>::max();
    if (std::isnan(seconds)) seconds = 0;
    if (seconds > limit) seconds = limit;
    if (seconds < -limit) seconds = -limit;
    int64_t t = static_cast<int64_t>(seconds);
    h = static_cast<int>(t / 3600);
    m = static_cast<int>(t / 60 % 60);
    s = static_cast<int>(t % 60);
}

// Standard output is a terminal owned by another process group (this process
// runs in the background): intermediate lines are not printed. When the
// owner cannot be told, lines are printed.
bool output_in_background() {
    static const bool terminal = isatty(STDOUT_FILENO); // asked once: one system call per line adds up
    if (!terminal) return false;
    pid_t fg = tcgetpgrp(STDOUT_FILENO);
    return fg != -1 && fg != getpgrp();
}

// The table header, once per process, while prog_cap_display is 1 in a backup
// or restore. Returns true when the current update is a restore's header
// call, which prints nothing else.
bool progress_header() {
    if (opt.prog_cap_display != 1 || (opt.isbackup != 1 && opt.isbackup != 2)) return false;
    if (!opt.xml_output) {
        if (opt.uploadType || opt.add_prog_no_split) {
            const std::string rule(107, '=');
            rprintf(FINFO, "%s\n", rule.c_str());
            rprintf(FINFO, "| FILE SIZE | TRANSFERED SIZE | TOTAL SIZE | PERCENTAGE | TRANSFER RATE | "
                           "UPLOAD/DOWNLOAD TYPE | FILENAME |\n");
            rprintf(FINFO, "%s\n", rule.c_str());
        } else {
            const std::string rule(84, '=');
            rprintf(FINFO, "%s\n", rule.c_str());
            rprintf(FINFO,
                    "| FILE SIZE | TRANSFERED SIZE | TOTAL SIZE | PERCENTAGE | TRANSFER RATE | FILENAME |\n");
            rprintf(FINFO, "%s\n", rule.c_str());
        }
    }
    opt.prog_cap_display = 2;
    return opt.isbackup == 2;
}

// The name shown in item lines: "--home-path" text and the file name,
// escaped for an attribute value.
std::string item_name(const char *fname) {
    std::string name = opt.home_path ? *opt.home_path : std::string();
    if (fname) name += fname;
    return replace_items_for_xml(name);
}

const char *or_na(const char *text) {
    return text ? text : "NA";
}

// Openings of item lines.
std::string long_opening(double ofs, double size, double tottrf, double tot, long long cum, int per,
                         double rate, const char *unit, int h, int m, int s) {
    return strfmt("<item offset=\"%.0f\" size=\"%.0f\" tottrf_sz=\"%.0f\" tot_sz=\"%.0f\" cum_size=\"%lld\" "
                  "per=\"%d%%\" rate_trf=\"%.2f%s\" remain_time=\"%d:%d:%d\"",
                  ofs, size, tottrf, tot, cum, per, rate, unit, h, m, s);
}

std::string short_opening(double size, double tottrf, double tot, int per, double rate, const char *unit) {
    return strfmt("<item size=\"%.0f\" tottrf_sz=\"%.0f\" tot_sz=\"%.0f\" per=\"%d%%\" rate_trf=\"%.2f%s\"",
                  size, tottrf, tot, per, rate, unit);
}

// An item line is printed whole, however long its name makes it, so that the
// reader never gets a cut element.
void print_item(const std::string &line) {
    rputs(FINFO, line);
}

} // namespace

ProgressClock set_progress_clock(ProgressClock clock) {
    ProgressClock previous = progress_clock;
    progress_clock = clock ? clock : system_clock_us;
    return previous;
}

void add_cuminctrfsize(int64_t bytes) {
    st.cuminctrfsize = add_saturated(st.cuminctrfsize, bytes);
}
int64_t cuminctrfsize() {
    return st.cuminctrfsize;
}
void set_syncfilesize(int64_t bytes) {
    st.syncfilesize = bytes;
}
int64_t syncfilesize() {
    return st.syncfilesize;
}
int64_t progress_transferred_size() {
    return st.total_transferred_size;
}

void set_portable_item_fields(int totalversions, const std::string &storename, const std::string &machinename,
                              const std::string &encrypted_name) {
    st.totalversions = totalversions;
    st.storename_xml = replace_items_for_xml(storename);
    st.machinename_xml = replace_items_for_xml(machinename);
    st.encrypt_out_buf = encrypted_name;
}

void reset_progress_state() {
    st = ProgressState{};
}

void rprint_progress(int64_t ofs, int64_t size, int64_t now_us, bool is_last, const char *fname,
                     int nProgress, const char *chk_display, int cheksum_changed_flag,
                     const char *full_file_checksum_initial, int version, const char *complete_path_seek_id) {
    const int per = percent_done(ofs, size);
    if (opt.percent_dispaly_100 && per != 100) return;

    // Rate in kB/s and the time value in seconds: for an intermediate line the
    // rate over the sample ring and the estimated remaining time, for a final
    // line the rate and duration of the whole file.
    double rate;
    double seconds;
    if (is_last) {
        int64_t elapsed = st.in_progress ? msdiff(st.ph_start.time_us, now_us) : 0;
        if (elapsed <= 0) {
            elapsed = 1;
            seconds = 0.001;
        } else {
            seconds = static_cast<double>(elapsed) / 1000.0;
        }
        rate = (static_cast<double>(ofs) - static_cast<double>(st.ph_start.ofs)) * 1000.0 /
               static_cast<double>(elapsed) / 1024.0;
    } else {
        const ProgressSample &oldest = st.ph_list[st.oldest_hpos];
        int64_t elapsed = msdiff(oldest.time_us, now_us);
        if (elapsed <= 0) elapsed = 1;
        // Sizes may come from the server: taken as reals, no difference overflows.
        rate = (static_cast<double>(ofs) - static_cast<double>(oldest.ofs)) * 1000.0 /
               static_cast<double>(elapsed) / 1024.0;
        seconds = rate != 0 ? (static_cast<double>(size) - static_cast<double>(ofs)) / rate / 1000.0 : 0.0;
    }
    const char *unit;
    if (rate > 1048576) {
        rate /= 1048576;
        unit = "GB/s";
    } else if (rate > 1024) {
        rate /= 1024;
        unit = "MB/s";
    } else {
        unit = "kB/s";
    }
    int h = 0, m = 0, s = 0;
    if (opt.add_prog_no_split) split_time(seconds, h, m, s);

    // The cumulative size shown never passes the run's total; the bytes
    // counted on the wire (the summary's "sent") stay as they are.
    stats.total_trfsize = add_saturated(ofs, st.total_transferred_size);
    if (stats.total_trfsize > stats.total_size) stats.total_trfsize = stats.total_size;

    const double OFS = static_cast<double>(ofs);
    const double SIZE = static_cast<double>(size);
    const double TOT = static_cast<double>(stats.total_trfsize);
    const double TS = static_cast<double>(stats.total_size);
    const long long CUM = st.cuminctrfsize;
    const char *name = fname ? fname : "";
    const char *CHK = or_na(chk_display);
    const char *INIT = or_na(full_file_checksum_initial);
    const char *SEEK = or_na(complete_path_seek_id);
    const int CHG = cheksum_changed_flag;
    const int VER = version;

    if (nProgress == PROG_FULL_CHECKSUM || nProgress == PROG_INCREMENTAL_CHECKSUM) {
        const bool full = nProgress == PROG_FULL_CHECKSUM;
        const bool portable = opt.portable != 0;
        const bool enc = opt.enc_opt != 0;
        if (opt.add_prog_no_split) {
            if (!opt.sync_display) st.syncfilesize = 0;
            const double TOTS = static_cast<double>(add_saturated(stats.total_trfsize, st.syncfilesize));
            if (!opt.xml_output) {
                if (full)
                    rprintf(FINFO,
                            "[%15.0f] [%15.0f] [%15.0f] [%15.0f] [%lld] [%3d%%] [%7.2f%s] [%4d:%02d:%02d] "
                            "[FULL] [%s] "
                            "[%s] checksum_changed[%d] initial_checksum[%s] \n",
                            OFS, SIZE, TOTS, TS, CUM, per, rate, unit, h, m, s, CHK, name, CHG, INIT);
                else
                    rprintf(FINFO,
                            "[%15.0f] [%15.0f] [%15.0f] [%15.0f] [%lld] [%3d%%] [%7.2f%s] [%4d:%02d:%02d] "
                            "[INCREMENTAL] [%s] [%s] checksum_changed[%d] initial_checksum[%s] version[%d] "
                            "complete_path_seek_id[%s]\n",
                            OFS, SIZE, TOTS, TS, CUM, per, rate, unit, h, m, s, CHK, name, CHG, INIT, VER,
                            SEEK);
            } else {
                const std::string NAME = item_name(fname);
                std::string line = long_opening(OFS, SIZE, TOTS, TS, CUM, per, rate, unit, h, m, s);
                const int FV = st.totalversions;
                const char *FOLDER = st.storename_xml.c_str();
                const char *MPC = st.machinename_xml.c_str();
                const char *ENC = st.encrypt_out_buf.c_str();
                if (full && !portable) // X1
                    line += strfmt(" trf_type=\"FULL\" chk=\"%s\" fname=\"%s\" checksum_changed=\"%d\" "
                                   "initial_checksum=\"%s\" version=\"%d\" complete_seekid=\"%s\"/>\n",
                                   CHK, NAME.c_str(), CHG, INIT, VER, SEEK);
                else if (full) // X2
                    line += strfmt(
                        " trf_type=\"FULL\" file_ver=\"%d\" folder_id=\"%s\" mpc=\"%s\" enc_name=\"%s\" "
                        "chk=\"%s\" fname=\"%s\" checksum_changed=\"%d\" initial_checksum=\"%s\" />\n",
                        FV, FOLDER, MPC, ENC, CHK, NAME.c_str(), CHG, INIT);
                else if (!portable) // X9
                    line +=
                        strfmt(" trf_type=\"INCREMENTAL\" chk=\"%s\" fname=\"%s\" checksum_changed=\"%d\" "
                               "initial_checksum=\"%s\" version=\"%d\" complete_seekid=\"%s\"/>\n",
                               CHK, NAME.c_str(), CHG, INIT, VER, SEEK);
                else if (!enc) // X10
                    line += strfmt(" trf_type=\"INCREMENTAL\" file_ver=\"%d\" chk=\"%s\" fname=\"%s\" "
                                   "checksum_changed=\"%d\" initial_checksum=\"%s\" />\n",
                                   FV, CHK, NAME.c_str(), CHG, INIT);
                else // X11
                    line += strfmt(" trf_type=\"INCREMENTAL\" file_ver=\"%d\" folder_id=\"%s\" mpc=\"%s\" "
                                   "enc_name=\"%s\" chk=\"%s\" fname=\"%s\" checksum_changed=\"%d\" "
                                   "initial_checksum=\"%s\"/>\n",
                                   FV, FOLDER, MPC, ENC, CHK, NAME.c_str(), CHG, INIT);
                print_item(line);
            }
            st.syncfilesize = 0;
        } else if (!opt.xml_output) {
            if (opt.uploadType && full) // T2
                rprintf(FINFO, "[%15.0f] [%15.0f] [%15.0f] [%3d%%] [%7.2f%s] [FULL] [%s] \n", SIZE, TOT, TS,
                        per, rate, unit, name);
            else if (opt.uploadType) // T5
                rprintf(FINFO, "[%15.0f] [%15.0f] [%15.0f] [%3d%%] [%7.2f%s] [INCREMENTAL] [%s]\n", SIZE, TOT,
                        TS, per, rate, unit, name);
            else if (full) // T3
                rprintf(FINFO, "[%15.0f] [%15.0f] [%15.0f] [%3d%%] [%7.2f%s] [%s] \n", SIZE, TOT, TS, per,
                        rate, unit, name);
            else // T6
                rprintf(FINFO, "[%15.0f] [%15.0f] [%15.0f] [%3d%%] [%7.2f%s] [%s]\n", SIZE, TOT, TS, per,
                        rate, unit, name);
        } else {
            const std::string NAME = item_name(fname);
            std::string line = short_opening(SIZE, TOT, TS, per, rate, unit);
            const int FV = st.totalversions;
            const char *FOLDER = st.storename_xml.c_str();
            const char *MPC = st.machinename_xml.c_str();
            const char *ENC = st.encrypt_out_buf.c_str();
            const char *type = !opt.uploadType ? ""
                               : full          ? " trf_type=\"FULL\""
                                               : " trf_type=\"INCREMENTAL\"";
            if (!portable) // X3, X12, X6
                line += strfmt("%s fname=\"%s\" version=\"%d\" complete_seekid=\"%s\"/>\n", type,
                               NAME.c_str(), VER, SEEK);
            else if (!enc && opt.uploadType && !full) // X13
                line +=
                    strfmt(" trf_type=\"INCREMENTAL\" file_ver=\"%d\" fname=\"%s\"  /> \n", FV, NAME.c_str());
            else if (!enc) // X4, X7
                line += strfmt("%s file_ver=\"%d\" fname=\"%s\"/>\n", type, FV, NAME.c_str());
            else if (opt.uploadType && !full) // X14
                line += strfmt(" trf_type=\"INCREMENTAL\" file_ver=\"%d\" folder_id=\"%s\" mpc=\"%s\" "
                               "enc_name = \"%s\" fname=\"%s\" />\n",
                               FV, FOLDER, MPC, ENC, NAME.c_str());
            else // X5, X8
                line +=
                    strfmt("%s file_ver=\"%d\" folder_id=\"%s\" mpc=\"%s\" enc_name=\"%s\" fname=\"%s\"/>\n",
                           type, FV, FOLDER, MPC, ENC, NAME.c_str());
            print_item(line);
        }
    } else if (nProgress == PROG_FULL || nProgress == PROG_INCREMENTAL) {
        const bool full = nProgress == PROG_FULL;
        if (!opt.xml_output) {
            if (opt.add_prog_no_split) // T7, T8
                rprintf(FINFO,
                        "[%15.0f] [%15.0f] [%15.0f] [%15.0f] [%lld] [%3d%%] [%7.2f%s] [%4d:%02d:%02d] [%s] "
                        "[%s]\n",
                        OFS, SIZE, TOT, TS, CUM, per, rate, unit, h, m, s, full ? "FULL" : "INCREMENTAL",
                        name);
            else if (opt.uploadType) // T9, T5
                rprintf(FINFO, "[%15.0f] [%15.0f] [%15.0f] [%3d%%] [%7.2f%s] [%s] [%s]\n", SIZE, TOT, TS, per,
                        rate, unit, full ? "FULL" : "INCREMENTAL", name);
            else // T6
                rprintf(FINFO, "[%15.0f] [%15.0f] [%15.0f] [%3d%%] [%7.2f%s] [%s]\n", SIZE, TOT, TS, per,
                        rate, unit, name);
        } else {
            const std::string NAME = item_name(fname);
            std::string line = opt.add_prog_no_split
                                   ? long_opening(OFS, SIZE, TOT, TS, CUM, per, rate, unit, h, m, s)
                                   : short_opening(SIZE, TOT, TS, per, rate, unit);
            if (opt.add_prog_no_split || opt.uploadType) // X15 to X18
                line +=
                    strfmt(" trf_type=\"%s\" fname=\"%s\"/>\n", full ? "FULL" : "INCREMENTAL", NAME.c_str());
            else // X19
                line += strfmt(" fname=\"%s\"/>\n", NAME.c_str());
            print_item(line);
        }
    }

    if (is_last) st.total_transferred_size = add_saturated(st.total_transferred_size, ofs);
}

void show_progress(int64_t ofs, int64_t size, const char *fname, int nProgress, const char *syncbuf,
                   const char *chk_display) {
    if (progress_header()) return;
    if (syncbuf && opt.isbackup == 1) {
        rprintf(FINFO, "%s", syncbuf);
        return;
    }
    if (opt.am_server) return;

    const int64_t now = progress_clock();
    if (!st.in_progress) {
        // A file that follows the previous one closely continues its
        // measurement from the newest sample.
        const ProgressSample &newest = st.ph_list[st.newest_hpos];
        if (msdiff(newest.time_us, now) <= k_progress_continue_ms)
            st.ph_start = ProgressSample{newest.time_us, 0};
        else
            st.ph_start = ProgressSample{now, ofs};
        st.in_progress = true;
        for (ProgressSample &sample : st.ph_list)
            sample = st.ph_start;
    } else {
        const int64_t interval = opt.portable ? k_progress_interval_portable_ms : k_progress_interval_ms;
        if (msdiff(st.ph_list[st.newest_hpos].time_us, now) < interval) return;
        st.newest_hpos = st.oldest_hpos;
        st.oldest_hpos = (st.oldest_hpos + 1) % k_progress_history;
        st.ph_list[st.newest_hpos] = ProgressSample{now, ofs};
    }

    if (output_in_background()) return;
    if (ofs == size || (ofs == 0 && size > 0)) return;
    rprint_progress(ofs, size, now, false, fname, nProgress, chk_display, 0, nullptr, 0, "NA");
}

void end_progress(int64_t size, const char *fname, int nProgress, const char *chk_display,
                  int cheksum_changed_flag, const char *full_file_checksum_initial, int version,
                  const char *complete_path_seek_id) {
    if (progress_header()) return;
    if (!opt.am_server)
        rprint_progress(size, size, progress_clock(), true, fname, nProgress, chk_display,
                        cheksum_changed_flag, full_file_checksum_initial, version, complete_path_seek_id);
    st.in_progress = false;
    st.ph_start = ProgressSample{};
}

void sync_display_for_client(const char *fname, int64_t file_length) {
    const double len = static_cast<double>(file_length);
    const double transferred = static_cast<double>(stats.total_transferred_size);
    const double TS = static_cast<double>(stats.total_size);
    const char *name = fname ? fname : "";

    if (!opt.xml_output) {
        if (opt.add_prog_no_split)
            rprintf(FINFO,
                    "[%15.0f] [%15.0f] [%15.0f] [%15.0f] [%lld] [%3d%%] [%7.2f%s] [%4d:%02d:%02d] [FILE IN "
                    "SYNC] [%s]\n",
                    len, len, transferred, TS, 0LL, 100, 0.0, "kB/s", 0, 0, 0, name);
        else
            rprintf(FINFO, "[%15.0f] [%15.0f] [%15.0f] [%3d%%] [%7.2f%s]%s[%s]\n", len, transferred, TS, 100,
                    0.0, "kB/s", opt.uploadType ? " [FILE IN SYNC] " : " ", name);
        return;
    }

    const std::string NAME = item_name(fname);
    const bool enc_backup = opt.enc_opt && opt.isbackup == 1;
    std::string line;
    if (opt.add_prog_no_split) {
        line = long_opening(len, len, transferred, TS, 0, 100, 0.0, "kB/s", 0, 0, 0);
        if (enc_backup)
            line += strfmt(
                " trf_type=\"FILE IN SYNC\" folder_id=\"%s\" mpc=\"%s\" enc_name=\"%s\" fname=\"%s\"/>\n",
                st.storename_xml.c_str(), st.machinename_xml.c_str(), st.encrypt_out_buf.c_str(),
                NAME.c_str());
        else
            line += strfmt(" trf_type=\"FILE IN SYNC\" fname=\"%s\"/>\n", NAME.c_str());
    } else {
        line = short_opening(len, transferred, TS, 100, 0.0, "kB/s");
        line += opt.uploadType ? " trf_type=\"FILE IN SYNC\" " : " ";
        if (!opt.enc_opt)
            line += strfmt("fname=\"%s\"/>\n", NAME.c_str());
        else if (opt.isbackup == 1)
            line += strfmt(" folder_id=\"%s\" mpc=\"%s\" enc_name=\"%s\" fname=\"%s\"/>\n",
                           st.storename_xml.c_str(), st.machinename_xml.c_str(), st.encrypt_out_buf.c_str(),
                           NAME.c_str());
        else if (opt.isbackup == 2)
            line += strfmt(" fname=\"%s\"/>\n", NAME.c_str());
        else
            return; // neither backup nor restore: no in-sync line
    }
    print_item(line);
}

} // namespace vomra
