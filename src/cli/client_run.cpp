// Playing the client's role on an open stream: as sender (backup) the file
// list and the file data go out; as receiver (restore, listings and the item
// operations that run as listings) the server's file list comes in, then the
// generator and the receiver run in this same process.
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/batch.h"
#include "cli/children.h"
#include "cli/client.h"
#include "ops/pending.h"
#include "ops/rate.h"
#include "portable/portable.h"
#include "session/clientserver.h"
#include "transfer/destination.h"
#include "transfer/exclude.h"
#include "transfer/flist.h"
#include "transfer/io.h"
#include "transfer/receiver_roles.h"
#include "transfer/sender.h"
#include "transfer/stats_exchange.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"

namespace vomra {

namespace {

constexpr unsigned k_end_of_run_keepalive = 8192;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void set_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// The remote-shell child's exit code (0 when there is none).
int wait_for_child(pid_t pid) {
    if (pid == -1) return 0;
    if (opt.verbose > 3) rprintf(FINFO, "client_run2 waiting on %d\n", static_cast<int>(pid));
    int code = 0;
    wait_process_with_flush(pid, &code);
    return code;
}

// After the sender loop: echo the server's keep-alive items until it sends -1.
void end_of_run_exchange(int f_in, int f_out, const file_list &flist) {
    if (stream.protocol_version <= 23) return;
    int32_t ndx = read_int(f_in);
    if (stream.protocol_version >= 29) {
        while (ndx == flist.count()) {
            const unsigned flags = read_shortint(f_in);
            write_int(f_out, ndx);
            write_shortint(f_out, flags);
            io_flush(0);
            if (flags != k_end_of_run_keepalive) break;
            ndx = read_int(f_in);
        }
    }
    if (ndx != -1) {
        rprintf(FERROR, rerr_name(1098), ndx, who_am_i());
        exit_cleanup(RERR_PROTOCOL);
    }
}

int run_sender(int f_in, int f_out, pid_t pid, std::vector<std::string> &args) {
    io_start_buffering_out();
    const bool list_on_server = opt.filesfrom_host.has_value();
    if (!list_on_server) set_msg_fd_in(f_in);
    send_filter_list(f_out);
    if (list_on_server) opt.filesfrom_fd = f_in;
    upload_data_size = 0;
    // The batch walker counted this batch's sizes already; the list counts
    // them again as it is built, so the total starts from zero here.
    stats.total_size = 0;
    std::unique_ptr<file_list> flist = send_file_list(f_out, args);
    calculate_transfer_uprate(f_in, f_out, upload_data_size);
    if (!opt.add_prog_no_split) unlink_filelist(batch_list_name());
    set_msg_fd_in(-1);
    if (opt.verbose > 3) rprintf(FINFO, "file list sent\n");
    set_the_file_list(flist.get());
    io_flush(0);
    // The file list's end turned output buffering off: the files' headers,
    // tokens and checksums go out in full buffers again, not a write each.
    io_start_buffering_out();
    send_files(*flist, f_out, f_in);
    io_flush(1);
    handle_stats(-1);
    end_of_run_exchange(f_in, f_out, *flist);
    const int code = wait_for_child(pid);
    output_summary(-1);
    return code;
}

bool is_listing_selector() { return opt.auth_list != 0; }

bool item_or_attribute_operation() {
    return is_item_operation() || opt.set_attrorn || opt.set_attrstar || opt.set_attrgen;
}

int run_receiver(int f_in, int f_out, pid_t pid, std::vector<std::string> &args) {
    if (args.empty()) opt.list_only = opt.list_only ? opt.list_only : 1;
    if (opt.split_restore == 2) write_int(f_out, restore_dir_flag());
    send_filter_list(f_out);
    if (opt.files_from && !opt.filesfrom_host && opt.filesfrom_fd >= 0) io_set_filesfrom_fds(opt.filesfrom_fd, f_out);
    io_flush(0);
    std::unique_ptr<file_list> flist = recv_file_list(f_in);
    if (opt.split_restore == 1) receive_restore_file_list(f_in);
    if (opt.split_restore == 2) unlink_filelist(restore_batch_list_name());
    set_the_file_list(flist.get());

    if (is_listing_selector()) {
        handle_stats(f_in);
        output_summary(-1);
        exit_cleanup(RERR_OK);
    }
    int code = 0;
    if (flist->count() > 0) {
        code = run_restore_roles(f_in, f_out, *flist, args);
    } else {
        if (item_or_attribute_operation()) read_int(f_in);
        handle_stats(f_in);
        output_summary(-1);
        if (item_or_attribute_operation()) exit_cleanup(RERR_OK);
    }
    const int child = wait_for_child(pid);
    return code > child ? code : child;
}

} // namespace

int client_run(int f_in, int f_out, pid_t pid, std::vector<std::string> &args) {
    if (opt.portable) portable_main(args.empty() ? std::string() : args.back());
    cleanup_set_child_pid(pid);
    set_nonblocking(f_in);
    set_nonblocking(f_out);
    io_set_sock_fds(f_in, f_out);
    setup_protocol(f_out, f_in);
    setup_iconv();
    if (stream.protocol_version > 22) io_start_multiplex_in();
    set_blocking(STDERR_FILENO);
    return opt.am_sender ? run_sender(f_in, f_out, pid, args) : run_receiver(f_in, f_out, pid, args);
}

} // namespace vomra
