// Progress lines of file transfers: the table header, the sampling and rate
// limiting of intermediate updates, the rate and time arithmetic, and every
// text row and item line form, plus the line of a file already in sync in the
// portable store. Every line goes out on FINFO.
//
// Settings read: xml_output, add_prog_no_split ("--add-progress"), uploadType
// ("--type"), portable, enc_opt, percent_dispaly_100 ("--100percent-progress"),
// home_path, sync_display ("--sync"), isbackup, am_server; prog_cap_display
// (header state) is read and advanced here.
#pragma once

#include <cstdint>
#include <string>

namespace vomra {

// Line kinds handed to the progress calls: 0 full and 1 incremental transfer
// with checksum details (sender), 2 full and 3 incremental transfer (receiver
// and others). Any other kind prints nothing.
enum ProgressKind : int {
    PROG_FULL_CHECKSUM = 0,
    PROG_INCREMENTAL_CHECKSUM = 1,
    PROG_FULL = 2,
    PROG_INCREMENTAL = 3,
};

// Minimum time between two intermediate lines of one file, in milliseconds.
inline constexpr int64_t k_progress_interval_ms = 4000;
inline constexpr int64_t k_progress_interval_portable_ms = 8000;
// A new file continues the previous file's measurement when its newest
// sample is at most this old.
inline constexpr int64_t k_progress_continue_ms = 1500;
// Samples kept for the rate of intermediate lines.
inline constexpr int k_progress_history = 5;

// The clock of the progress display: microseconds since the epoch. Tests
// install a fake; nullptr restores the system clock. Returns the previous one.
using ProgressClock = int64_t (*)();
ProgressClock set_progress_clock(ProgressClock clock);

// An intermediate update for one file. `ofs` bytes of `size` are done.
// `syncbuf`, when not null in a backup, is a ready line (an in-sync line from
// the server) printed unchanged instead. `chk_display` is the checksum text
// shown in the line (nullptr shows "NA"); `fname` may be null (no name).
void show_progress(int64_t ofs, int64_t size, const char *fname, int nProgress, const char *syncbuf,
                   const char *chk_display);

// The final line of one file (offset = size), then the next file starts a new
// measurement. `full_file_checksum_initial` and `complete_path_seek_id` show
// "NA" when null.
void end_progress(int64_t size, const char *fname, int nProgress, const char *chk_display,
                  int cheksum_changed_flag, const char *full_file_checksum_initial, int version,
                  const char *complete_path_seek_id);

// Composes and prints one line at time `now_us` (microseconds since the
// epoch); `is_last` selects the final-line arithmetic and adds `ofs` to the
// run's finished bytes.
void rprint_progress(int64_t ofs, int64_t size, int64_t now_us, bool is_last, const char *fname,
                     int nProgress, const char *chk_display, int cheksum_changed_flag,
                     const char *full_file_checksum_initial, int version, const char *complete_path_seek_id);

// The line of a file of `file_length` bytes that needs no transfer in the
// portable store.
void sync_display_for_client(const char *fname, int64_t file_length);

// --- Run state the progress lines show, fed by the transfer and portable modules.

// Matched (not re-sent) bytes of the run, the cumulative size of long lines;
// the sender adds each matched block.
void add_cuminctrfsize(int64_t bytes);
int64_t cuminctrfsize();

// Size the server reported as already in sync; with "--sync" it is added once
// into the next long line of kind 0 or 1.
void set_syncfilesize(int64_t bytes);
int64_t syncfilesize();

// Bytes of all files finished so far in this run (the final lines add up).
int64_t progress_transferred_size();

// Store fields of portable item lines: the version count, the store folder id,
// the machine name and the encrypted name of the current file. The folder id
// and machine name are given plain and escaped here for item lines; the
// encrypted name is shown as it is.
void set_portable_item_fields(int totalversions, const std::string &storename, const std::string &machinename,
                              const std::string &encrypted_name);

// Clears every piece of progress state (measurement, samples, counters,
// portable fields); the clock stays.
void reset_progress_state();

} // namespace vomra
