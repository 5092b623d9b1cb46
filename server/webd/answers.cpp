/*
 * Builds the XML answers of the account web front end from the catalogue and the fields of a
 * request. The lookup, sub-account and detail answers first pass through authenticate, whose Login
 * result picks either the answer proper or a failure with its HTTP status. Lookup failures and
 * query failures have different shapes, so each kind has its own builder. Values enter the XML
 * through attr, which escapes them. Nothing is kept between calls; the caller supplies an opened
 * catalogue.
 */
#include <array>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <optional>

#include "report/escape.h"
#include "webd.h"

namespace vomra::vomrad {

namespace {

// Shared by the unknown user and the wrong password, so the reply does not tell which of them it
// was.
constexpr const char *k_bad_login = "invalid user name or password";
constexpr const char *k_missing_fields = "user name and password are required";
constexpr const char *k_catalogue_failed = "the account catalogue cannot be read";

// Puts a blank in front, so calls can be chained directly behind an element name: attr("count", 1)
// appends ' count="1"'.
std::string attr(const char *name, const std::string &value) {
    return std::string(" ") + name + "=\"" + replace_items_for_xml(value) + "\"";
}

std::string attr(const char *name, int64_t value) {
    return attr(name, std::to_string(value));
}

// The lookup's refusal keeps "desc" ahead of "message": the client takes the
// text from "desc=" up to "message=".
WebAnswer lookup_failure(int status, const char *desc) {
    return {status, "<tree" + attr("desc", desc) + " message=\"FAILURE\"/>\n"};
}

// Unlike the lookup's failure, this one has "message" first and the value "ERROR".
WebAnswer query_failure(int status, const char *desc) {
    return {status, "<tree message=\"ERROR\"" + attr("desc", desc) + "/>\n"};
}

// `missing` becomes status 400, `refused` 403 and `failed`, a catalogue that could not be read,
// 500.
enum class Login { ok, missing, refused, failed };

// Compares two secrets in time that depends on neither their contents nor
// their lengths: their SHA-256 digests are compared in constant time.
bool same_secret(const std::string &a, const std::string &b) {
    // EVP_MAX_MD_SIZE has room for any digest; la and lb receive the length really written, 32
    // bytes for SHA-256.
    std::array<unsigned char, EVP_MAX_MD_SIZE> da{}, db{};
    unsigned la = 0, lb = 0;
    // A digest that cannot be computed counts as a mismatch, so an error in the library never lets
    // a login through.
    if (EVP_Digest(a.data(), a.size(), da.data(), &la, EVP_sha256(), nullptr) != 1 ||
        EVP_Digest(b.data(), b.size(), db.data(), &lb, EVP_sha256(), nullptr) != 1 || la != lb)
        return false;
    return CRYPTO_memcmp(da.data(), db.data(), la) == 0;
}

// The account of `user` when `password` is its password. An unknown user
// costs the same comparison as a known one.
Login authenticate(Catalogue &cat, const std::string *user, const std::string *password, Account &out) {
    // An absent field arrives as nullptr. An empty user name is treated as absent, whereas an
    // empty password goes on to the comparison.
    if (!user || !password || user->empty()) return Login::missing;
    std::string err;
    std::optional<Account> acc = cat.find_account(*user, err);
    // Tested before the account itself, so that a catalogue error is not reported as a wrong
    // login.
    if (!err.empty()) return Login::failed;
    // Computed before `acc` is tested; returning early for an unknown user would skip the digests
    // and answer sooner.
    const bool match = same_secret(acc ? acc->password : std::string(), *password);
    if (!acc || !match) return Login::refused;
    // `out` is filled only for Login::ok, so callers must not use the account after any other
    // result.
    out = std::move(*acc);
    return Login::ok;
}

// The failure answer of a query login that did not succeed.
WebAnswer query_login_failure(Login l) {
    if (l == Login::missing) return query_failure(400, k_missing_fields);
    if (l == Login::failed) return query_failure(500, k_catalogue_failed);
    return query_failure(403, k_bad_login);
}

} // namespace

WebAnswer answer_lookup(Catalogue &cat, const WebdConfig &cfg, const std::string *user,
                        const std::string *password) {
    Account acc;
    switch (authenticate(cat, user, password, acc)) {
    case Login::ok:
        break;
    case Login::missing:
        return lookup_failure(400, k_missing_fields);
    case Login::refused:
        return lookup_failure(403, k_bad_login);
    case Login::failed:
        return lookup_failure(500, k_catalogue_failed);
    }
    // Every value is followed by a blank: the client ends each at the next
    // white space.
    const std::string &cmd_name = cfg.vomrad_name.empty() ? cfg.vomrad_address : cfg.vomrad_name;
    // The login only decides whether these values are given out; they come from the configuration
    // and are the same for every account.
    return {200, "<tree message=\"SUCCESS\"" + attr("webApiServerDNS", cfg.web_name) +
                     attr("cmdUtilServerIP", cfg.vomrad_address) + attr("cmdUtilServerDNS", cmd_name) +
                     attr("webApiServerIP", cfg.web_address) + " />\n"};
}

WebAnswer answer_sub_accounts(Catalogue &cat, const std::string *user, const std::string *password) {
    Account acc;
    if (Login l = authenticate(cat, user, password, acc); l != Login::ok) return query_login_failure(l);
    // Built ahead of the opening tag, because that tag already carries the count.
    std::string lines;
    int count = 0;
    if (!acc.sub_account.empty()) {
        std::string err;
        std::optional<Account> sub = cat.find_account(acc.sub_account, err);
        if (!err.empty()) return query_failure(500, k_catalogue_failed);
        // An account has at most one sub-account, so the count is 0 or 1. A name that the
        // catalogue does not know is still listed and counted, just without its keyType.
        lines += "<account" + attr("user", acc.sub_account);
        if (sub) lines += attr("keyType", sub->key_type);
        lines += "/>\n";
        ++count;
    }
    return {200, "<tree message=\"SUCCESS\"" + attr("user", acc.user) + attr("count", count) + ">\n" + lines +
                     "</tree>\n"};
}

WebAnswer answer_account_details(Catalogue &cat, const std::string *user, const std::string *password) {
    Account acc;
    if (Login l = authenticate(cat, user, password, acc); l != Login::ok) return query_login_failure(l);
    // Filled by account_usage under the account's id; the figures are used only when that call
    // succeeds.
    AccountUsage use;
    std::string err;
    if (!cat.account_usage(acc.id, use, err)) return query_failure(500, k_catalogue_failed);
    return {200, "<tree message=\"SUCCESS\"" + attr("user", acc.user) + attr("keyType", acc.key_type) +
                     attr("newAccount", acc.new_account ? "yes" : "no") +
                     attr("subAccount", acc.sub_account) + attr("files", use.files) +
                     attr("folders", use.folders) + attr("versions", use.versions) +
                     attr("bytes", use.bytes) + "/>\n"};
}

// Also serves for errors raised outside the answers above. Only 404 has a text of its own; the
// status is passed through unchanged.
WebAnswer answer_unknown_request(int status) {
    return query_failure(status, status == 404 ? "unknown request" : "the request cannot be served");
}

} // namespace vomra::vomrad
