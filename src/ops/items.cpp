/*
 * Reads the one-line answer to a folder creation or a rename, prints it and ends the process. Both
 * entry points share one routine, and its flag selects the length limit, the decryption and the
 * local follow-up of a rename.
 */
#include "ops/items.h"

#include <cstdlib>
#include <string>

#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "transfer/checkfiles.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra {

namespace {

constexpr size_t k_rename_line_max = 4096;

bool is_error_line(const std::string &line) { return line.rfind("@ERROR:", 0) == 0; }

[[noreturn]] void one_line_reply(int f_in, bool encrypted) {
    std::string line;
    read_line(f_in, line, encrypted ? k_reply_line_max : k_rename_line_max);
    if (encrypted) {
        std::string plain;
        // The line is in text form, hence the true; a result of 0 counts as a failure like a
        // negative one.
        if (decrypt_command_parameter(line, plain, true, aes_key_login_dec) <= 0) {
            rprintf(FERROR, "Decryption failed %s %d\n", "start_inband_exchange", __LINE__);
            exit_cleanup(RERR_OK);
        }
        line = plain;
    }
    // Tested after decryption, since the "@ERROR:" mark of an encrypted reply is visible only in
    // the plain text.
    if (is_error_line(line)) {
        rprintf(FERROR, "%s\n", line.c_str());
    } else if (opt.xml_output && opt.web_res) {
        rprintf(FINFO, "<tree>\n%s\n</tree>\n", line.c_str());
    } else {
        rprintf(FINFO, "%s\n", line.c_str());
    }
    // The local side follows only a plain reply without the error mark, so a refused rename leaves
    // it as it was.
    if (!encrypted && !is_error_line(line))
        rename_local_chk_file_folder(opt.old_path.value_or(""), opt.new_path.value_or(""));
    exit(0);
}

} // namespace

int create_dir_reply(const OpenSession &session) { one_line_reply(session.f_in, true); }

int rename_reply(const OpenSession &session) { one_line_reply(session.f_in, false); }

} // namespace vomra
