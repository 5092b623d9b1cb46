/*
 * Finds which management operation a request names and hands the session to its handler.
 * serves_operation answers whether there is one and gives its name, and run_management_operation
 * carries it out; both look it up through served_op. Handlers are declared not to return, so a
 * session ends inside its handler or in OpContext::finish.
 */
#include "ops.h"

#include "transfer/io.h"
#include "util/errcode.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

enum class Op {
    quota,
    update_quota,
    db_type,
    corrupt_db,
    server_version,
    version_info,
    properties,
    search,
    emb_status,
    emb_indicator,
    snapshots,
    zfs_list,
    enum_search,
};

struct Served {
    const char *selector; // the selecting option (server_args.cpp)
    Op op;
};

// Several options may share one Op; where they do, the handler receives `args` and can tell them
// apart.
constexpr Served k_served[] = {
    {"--calc-quota", Op::quota},
    {"--quota-fromfile", Op::quota},
    {"--get-size", Op::quota},
    {"--update-quota", Op::update_quota},
    {"--update-quota-status", Op::update_quota},
    {"--db-type2", Op::db_type},
    {"--corrupt-db", Op::corrupt_db},
    {"--server-version", Op::server_version},
    {"--version-info", Op::version_info},
    {"--properties", Op::properties},
    {"--file-status", Op::properties},
    {"--search", Op::search},
    {"--search4", Op::search},
    {"--emb-deletestatus", Op::emb_status},
    {"--emb-deleteindicator", Op::emb_indicator},
    {"--snap-shot", Op::snapshots},
    {"--snap-shot2", Op::snapshots},
    {"--enum-search", Op::enum_search},
};

// `op_code` must come without the 1000 that ZFS snapshot operations add, since it is compared with
// 82 directly.
std::optional<Op> served_op(const RemoteArgs &args, int op_code) {
    if (args.op == ServerOp::Other)
        for (const Served &s : k_served)
            if (args.op_name == s.selector) return s.op;
    // The ZFS snapshot list has no selecting option: its code names it.
    if (args.op == ServerOp::Transfer && op_code == k_zfs_snapshot_list_code) return Op::zfs_list;
    return std::nullopt;
}

} // namespace

void OpContext::catalogue_failed(const std::string &err) const {
    log_event("error", "catalogue: " + err);
    // The text is empty because the cause has just been logged.
    finish(RERR_FILEIO, "");
}

void OpContext::send(const std::string &bytes) const {
    write_buf(fd, bytes.data(), bytes.size());
}

bool serves_operation(const RemoteArgs &args, int op_code, std::string &name) {
    std::optional<Op> op = served_op(args, op_code);
    if (!op) return false;
    // This list is not selected by an option, so op_name cannot supply its name.
    name = *op == Op::zfs_list ? std::string("--zfs-snapshot-authlist") : args.op_name;
    return true;
}

void run_management_operation(const OpContext &c, const RemoteArgs &args) {
    // The remainder drops the added 1000: 1082 becomes 82, and 82 stays 82.
    std::optional<Op> op = served_op(args, c.op_code % 1000);
    if (!op) c.finish(RERR_PROTOCOL, "no such operation");
    // The cases need no break because each handler is [[noreturn]]. One that returned would run
    // the next case's operation as well, so a new handler must end the session itself.
    switch (*op) {
    case Op::quota:
        serve_quota(c, args);
    case Op::update_quota:
        serve_update_quota(c, args);
    case Op::db_type:
        serve_db_type(c);
    case Op::corrupt_db:
        serve_corrupt_db(c, args);
    case Op::server_version:
        serve_server_version(c);
    case Op::version_info:
        serve_version_info(c, args);
    case Op::properties:
        serve_properties(c, args);
    case Op::search:
        serve_search(c, args);
    case Op::emb_status:
        serve_emb_delete(c, args, false);
    case Op::emb_indicator:
        serve_emb_delete(c, args, true);
    case Op::snapshots:
        serve_snapshots(c, args);
    case Op::zfs_list:
        serve_zfs_snapshot_list(c, args);
    case Op::enum_search:
        serve_enum_search(c, args);
    }
    // Reached only if `*op` matches no case; it keeps this function's own promise not to return.
    c.finish(RERR_PROTOCOL, "no such operation");
}

} // namespace vomra::vomrad
