// The account commands: add, list, remove, passwd and quota.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "catalogue.h"
#include "session/authenticate.h"
#include "store.h"
#include "util/settings.h"
#include "util/util.h"
#include "vomrad.h"

namespace vomra::vomrad {

namespace {

// Carries out the account commands on a server folder: run_account_command picks a handler by the
// request's command and returns its exit code. Handlers open the catalogue, read what they need
// and then write; most failures go through fail, which prints to stderr and passes the exit code
// back. account_add may create the server folder, while the others go through open_existing and
// need it to be there. Login data comes from files through read_login_material, which add and
// passwd share. parse_quota turns quota text into bytes.
constexpr size_t k_name_max = 255;

bool valid_name(const std::string &name) {
    if (name.empty() || name.size() > k_name_max) return false;
    // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and be
    // refused as control characters, and UTF-8 names with them.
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

// The password, key type and key proofs the request gives, put into `a`
// (a.user set). Only what the request names changes. 0, or the exit code
// after reporting.
int read_login_material(const AccountRequest &req, Account &a) {
    if (!req.password_file.empty()) {
        std::optional<std::string> password = getpassf(req.password_file);
        if (!password || password->empty()) return fail("no password in " + req.password_file, k_exit_input);
        if (password->size() > k_password_max)
            return fail("the password in " + req.password_file + " is longer than 255 bytes", k_exit_input);
        a.password = *password;
    }
    // The private key is read as the client reads it (byte-order mark
    // skipped, trailing white space cut, 4 to 255 characters); only its
    // proofs are kept.
    std::string key;
    if (!req.private_key_file.empty()) {
        if (!is_regular_file(req.private_key_file))
            return fail("no private key file " + req.private_key_file, k_exit_input);
        // get_encryption_key takes its source from the global `opt`, not from arguments, so these
        // fields are set just before the call and stay set afterwards.
        opt.main_account.reset();
        opt.decode_input_param = 0;
        opt.pvtkeyfile = req.private_key_file;
        if (!get_encryption_key(key))
            return fail("unusable private key in " + req.private_key_file + " (4 to 255 characters)",
                        k_exit_input);
        // The user name goes into both hashes, so a.user must be final by now; proofs made for one
        // name do not fit another.
        a.pvt_proof = generate_hash(a.user, key);
        a.pvt_proof_swapped = generate_hash(key, a.user);
    }
    // Runs when a default key is given or no proof exists yet. A new account without a file gets
    // its own name as default key; an existing proof stays.
    if (!req.default_key_file.empty() || a.def_proof.empty()) {
        std::string defkey = a.user;
        if (!req.default_key_file.empty()) {
            std::optional<std::string> d = getpassf(req.default_key_file);
            if (!d || d->empty() || d->size() > k_key_max)
                return fail("no default key of 1 to 255 bytes in " + req.default_key_file, k_exit_input);
            defkey = *d;
        }
        a.def_proof = generate_hash(a.user, defkey);
        a.def_proof_swapped = generate_hash(defkey, a.user);
    }
    // An explicit type wins; otherwise supplying a private key switches the account to the private
    // type, and with neither the type stays as it was.
    if (!req.key_type.empty())
        a.key_type = req.key_type;
    else if (!key.empty())
        a.key_type = k_key_type_private;
    // Checked after the new proofs are in place, so a private key from this request or one already
    // stored will do.
    if (a.key_type == k_key_type_private && !a.has_private_key())
        return fail("--key-type PRIVATE needs --private-key-file", k_exit_usage);
    return 0;
}

// Opens the catalogue of an existing server folder.
int open_existing(const std::string &root, Catalogue &c) {
    struct stat st {};
    if (stat(root.c_str(), &st) < 0) return fail("no server folder " + root + ": " + strerror(errno), k_exit_folder);
    if (!S_ISDIR(st.st_mode)) return fail(root + " is not a folder", k_exit_folder);
    std::string err;
    if (!c.open(root, err)) return fail("catalogue: " + err, k_exit_folder);
    return 0;
}

// The account named in the request, or the exit code after reporting.
int find_named(Catalogue &c, const std::string &user, Account &out) {
    std::string err;
    std::optional<Account> a = c.find_account(user, err);
    // An empty result has two meanings: with `err` set the catalogue failed, with `err` empty the
    // account does not exist. Separate exit codes keep them apart.
    if (!a && !err.empty()) return fail("catalogue: " + err, k_exit_folder);
    if (!a) return fail("no account " + user, k_exit_no_account);
    out = *a;
    return 0;
}

std::string quota_text(int64_t bytes) {
    return bytes == 0 ? std::string("none") : std::to_string(bytes);
}

// Names and login material are checked before the disk is touched, so a bad password file does not
// leave a new server folder behind.
int account_add(const AccountRequest &req) {
    if (!valid_name(req.user))
        return fail("--user: 1 to 255 bytes without blanks or control characters", k_exit_usage);
    if (!req.sub_account.empty() && !valid_name(req.sub_account))
        return fail("--sub-account: 1 to 255 bytes without blanks or control characters", k_exit_usage);
    Account a;
    a.user = req.user;
    if (int rc = read_login_material(req, a)) return rc;
    a.new_account = req.new_account;
    a.sub_account = req.sub_account;

    // Makes only the last path component; a missing parent is an error. An existing folder is
    // accepted, which allows further accounts in the same root.
    if (mkdir(req.root.c_str(), 0700) < 0 && errno != EEXIST)
        return fail("cannot create " + req.root + ": " + strerror(errno), k_exit_folder);
    Catalogue c;
    std::string err;
    if (!c.open(req.root, err)) return fail("catalogue: " + err, k_exit_folder);
    std::optional<Account> existing = c.find_account(a.user, err);
    if (existing) return fail("account " + a.user + " exists already", k_exit_account_exists);
    if (!c.add_account(a, err)) return fail("account " + a.user + ": " + err, k_exit_folder);
    // The folder is named by a.id, not by the user name, so the row has to be added first.
    const std::string dir = account_store_dir(req.root, a.id);
    if (create_directory_path(dir + "/") < 0)
        return fail("cannot create " + dir + ": " + strerror(errno), k_exit_folder);
    printf("account %s added\n", a.user.c_str());
    return k_exit_ok;
}

int account_list(const AccountRequest &req) {
    Catalogue c;
    if (int rc = open_existing(req.root, c)) return rc;
    std::vector<AccountSummary> all;
    std::string err;
    if (!c.list_accounts(all, err)) return fail("catalogue: " + err, k_exit_folder);
    if (all.empty()) {
        printf("no accounts in %s; add one with \"vomrad account add --root %s --user NAME --password-file "
               "FILE\"\n",
               req.root.c_str(), req.root.c_str());
        return k_exit_ok;
    }
    printf("%-24s %-8s %16s %10s %10s %16s\n", "USER", "KEY", "QUOTA", "FILES", "VERSIONS", "STORED-BYTES");
    for (const AccountSummary &s : all)
        printf("%-24s %-8s %16s %10lld %10lld %16lld\n", s.account.user.c_str(), s.account.key_type.c_str(),
               quota_text(s.account.quota).c_str(), static_cast<long long>(s.files),
               static_cast<long long>(s.versions), static_cast<long long>(s.stored_bytes));
    return k_exit_ok;
}

int account_remove(const AccountRequest &req) {
    Catalogue c;
    if (int rc = open_existing(req.root, c)) return rc;
    Account a;
    if (int rc = find_named(c, req.user, a)) return rc;
    std::vector<AccountSummary> all;
    std::string err;
    if (!c.list_accounts(all, err)) return fail("catalogue: " + err, k_exit_folder);
    for (const AccountSummary &s : all)
        if (s.account.id == a.id && s.files > 0 && !req.with_data)
            return fail("account " + a.user + " holds " + std::to_string(s.files) +
                            " backed-up files; add --with-data to remove them with the account",
                        k_exit_account_holds);
    if (!c.remove_account(a.id, err)) return fail("account " + a.user + ": " + err, k_exit_folder);
    // The rows are gone: the files no row names any more go too. A failure
    // here leaves unreferenced files, never a row without its files.
    for (const std::string &dir :
         {account_store_dir(req.root, a.id), account_versions_dir(req.root, a.id)}) {
        // remove_all treats an absent folder as success. A real failure is only printed, and the
        // command still returns k_exit_ok, because the account itself is gone.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (ec) fprintf(stderr, "vomrad: cannot remove %s: %s\n", dir.c_str(), ec.message().c_str());
    }
    printf("account %s removed\n", a.user.c_str());
    return k_exit_ok;
}

// Starts from the stored account and overlays what the request names, so update_login gets the old
// values for the rest. A request that names nothing is refused before the catalogue is opened.
int account_passwd(const AccountRequest &req) {
    if (req.password_file.empty() && req.private_key_file.empty() && req.default_key_file.empty() &&
        req.key_type.empty())
        return fail("account passwd needs --password-file, --private-key-file, --default-key-file or "
                    "--key-type",
                    k_exit_usage);
    Catalogue c;
    if (int rc = open_existing(req.root, c)) return rc;
    Account a;
    if (int rc = find_named(c, req.user, a)) return rc;
    if (int rc = read_login_material(req, a)) return rc;
    std::string err;
    if (!c.update_login(a, err)) return fail("account " + a.user + ": " + err, k_exit_folder);
    printf("account %s changed\n", a.user.c_str());
    return k_exit_ok;
}

int account_quota(const AccountRequest &req) {
    Catalogue c;
    if (int rc = open_existing(req.root, c)) return rc;
    Account a;
    if (int rc = find_named(c, req.user, a)) return rc;
    std::string err;
    if (!c.set_quota(a.id, req.quota, err)) return fail("account " + a.user + ": " + err, k_exit_folder);
    if (req.quota == 0)
        printf("account %s: no quota\n", a.user.c_str());
    else
        printf("account %s: quota %lld bytes\n", a.user.c_str(), static_cast<long long>(req.quota));
    return k_exit_ok;
}

} // namespace

// Reads a byte count with an optional K, M, G or T in powers of 1024, or "none" for 0. "10G" has 2
// digits and shift 30, giving 10737418240. Lower-case suffixes, signs, blanks and fractions give
// nullopt.
std::optional<int64_t> parse_quota(const std::string &text) {
    if (text == "none") return 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // 19 digits reach at most 9999999999999999999, below 2^64, so stoull cannot throw for range.
    if (digits == 0 || digits > 19) return std::nullopt;
    const std::string suffix = text.substr(digits);
    int shift = 0;
    if (suffix == "K")
        shift = 10;
    else if (suffix == "M")
        shift = 20;
    else if (suffix == "G")
        shift = 30;
    else if (suffix == "T")
        shift = 40;
    else if (!suffix.empty())
        return std::nullopt;
    constexpr unsigned long long k_max = 1ull << 62;
    const unsigned long long v = std::stoull(text.substr(0, digits));
    // Compares before shifting, so the shift cannot overflow. With T the limit is 2^62 >> 40 =
    // 4194304: "4194304T" passes, "4194305T" does not.
    if (v > (k_max >> shift)) return std::nullopt;
    return static_cast<int64_t>(v << shift);
}

int run_account_command(const AccountRequest &req) {
    // Set before any handler runs, so folders and files created from here on start out closed to
    // group and others. It holds for the whole process.
    umask(077);
    switch (req.command) {
    case AccountCommand::add:
        return account_add(req);
    case AccountCommand::list:
        return account_list(req);
    case AccountCommand::remove:
        return account_remove(req);
    case AccountCommand::passwd:
        return account_passwd(req);
    case AccountCommand::quota:
        return account_quota(req);
    }
    return k_exit_usage;
}

} // namespace vomra::vomrad
