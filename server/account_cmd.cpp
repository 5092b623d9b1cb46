// "vomrad account add": creates an account in the catalogue.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "catalogue.h"
#include "session/authenticate.h"
#include "util/errcode.h"
#include "util/settings.h"
#include "util/util.h"
#include "vomrad.h"

namespace vomra::vomrad {

namespace {

constexpr size_t k_name_max = 255;

bool valid_name(const std::string &name) {
    if (name.empty() || name.size() > k_name_max) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

int fail(const std::string &msg, int code) {
    fprintf(stderr, "vomrad: %s\n", msg.c_str());
    return code;
}

bool is_regular_file(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

int account_add(const AccountRequest &req) {
    umask(077);
    if (!valid_name(req.user))
        return fail("--user: 1 to 255 bytes without blanks or control characters", RERR_SYNTAX);
    if (!req.sub_account.empty() && !valid_name(req.sub_account))
        return fail("--sub-account: 1 to 255 bytes without blanks or control characters", RERR_SYNTAX);

    std::optional<std::string> password = getpassf(req.password_file);
    if (!password || password->empty()) return fail("no password in " + req.password_file, RERR_SYNTAX);
    if (password->size() > k_password_max) return fail("the password is longer than 255 bytes", RERR_SYNTAX);

    // The private key is read as the client reads it (byte-order mark
    // skipped, trailing white space cut, 4 to 255 characters); only its
    // proofs are kept.
    std::string key;
    if (!req.private_key_file.empty()) {
        if (!is_regular_file(req.private_key_file))
            return fail("no private key file " + req.private_key_file, RERR_SYNTAX);
        opt.main_account.reset();
        opt.decode_input_param = 0;
        opt.pvtkeyfile = req.private_key_file;
        if (!get_encryption_key(key))
            return fail("unusable private key in " + req.private_key_file, RERR_SYNTAX);
    }
    std::string defkey = req.user;
    if (!req.default_key_file.empty()) {
        std::optional<std::string> d = getpassf(req.default_key_file);
        if (!d || d->empty() || d->size() > k_key_max)
            return fail("no default key of 1 to 255 bytes in " + req.default_key_file, RERR_SYNTAX);
        defkey = *d;
    }

    Account a;
    a.user = req.user;
    a.password = *password;
    a.key_type =
        req.key_type.empty() ? (key.empty() ? k_key_type_default : k_key_type_private) : req.key_type;
    if (a.key_type == k_key_type_private && key.empty())
        return fail("--key-type PRIVATE needs --private-key-file", RERR_SYNTAX);
    a.new_account = req.new_account;
    a.sub_account = req.sub_account;
    if (!key.empty()) {
        a.pvt_proof = generate_hash(a.user, key);
        a.pvt_proof_swapped = generate_hash(key, a.user);
    }
    a.def_proof = generate_hash(a.user, defkey);
    a.def_proof_swapped = generate_hash(defkey, a.user);

    if (mkdir(req.root.c_str(), 0700) < 0 && errno != EEXIST)
        return fail("cannot create " + req.root + ": " + strerror(errno), RERR_FILEIO);
    Catalogue c;
    std::string err;
    if (!c.open(req.root, err)) return fail("catalogue: " + err, RERR_FILEIO);
    if (!c.add_account(a, err)) return fail("account " + a.user + ": " + err, RERR_FILEIO);
    const std::string dir = account_store_dir(req.root, a.id);
    if (create_directory_path(dir + "/") < 0)
        return fail("cannot create " + dir + ": " + strerror(errno), RERR_FILEIO);
    printf("account %s added\n", a.user.c_str());
    return RERR_OK;
}

} // namespace vomra::vomrad
