/*
 * Runs both halves of a restore in one process: the generator's pass ends before the receiver
 * starts, and the statistics and folder attributes follow. The stages share flist, local_name and
 * report.am_generator, which is switched as the roles change.
 */
#include "transfer/receiver_roles.h"

#include <sys/socket.h>
#include <unistd.h>

#include "transfer/destination.h"
#include "transfer/flist.h"
#include "transfer/generator.h"
#include "transfer/io.h"
#include "transfer/receiver.h"
#include "transfer/stats_exchange.h"
#include "transfer/wire.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra {

int run_restore_roles(int f_in, int f_out, file_list &flist, std::vector<std::string> &args) {
    // The local destination: the single remaining path argument, if any.
    std::optional<std::string> local_name;
    // A listing needs no destination, so local_name stays empty.
    if (!opt.list_only) {
        const std::string *dest = args.empty() ? nullptr : &args.back();
        const bool single_dir = flist.count() == 1 && S_ISDIR(flist.files[0]->mode);
        local_name = get_local_name(static_cast<size_t>(flist.count()), single_dir, dest);
    }

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0) {
        rsyserr(FERROR, errno, "pipe failed in do_recv");
        exit_cleanup(RERR_IPC);
    }
    set_msg_fd_in(pair[0]);
    set_msg_fd_out(pair[1]);

    io_start_buffering_out();
    io_flush(0);
    report.am_generator = 1;
    GeneratorPass pass;
    generate_files(f_out, flist, local_name, pass);
    // Pushes out requests that are still buffered, because recv_files waits for their answers.
    io_flush(1);
    report.am_generator = 0;
    const int result = recv_files(f_in, f_out, flist, local_name);
    io_flush(1);
    handle_stats(f_in);
    send_msg(MSG_DONE, "", 0);
    report.am_generator = 1;
    // Comes after the receiver, since creating or renaming files in a folder changes that folder's
    // modification time.
    set_file_folder_attributes(flist, pass);
    handle_stats(-1);
    if (stream.protocol_version > 23) write_int(f_out, -1);
    io_start_buffering_out();
    io_flush(1);
    close_multiplexing_in();
    close_multiplexing_out();
    // The numbers are forgotten before the close, so no later message goes to a closed or reused
    // descriptor.
    set_msg_fd_in(-1);
    set_msg_fd_out(-1);
    close(pair[0]);
    close(pair[1]);
    report.am_generator = 0;
    output_summary(-1);
    return result ? RERR_PARTIAL : 0;
}

} // namespace vomra
