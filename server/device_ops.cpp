// Devices and buckets: the device list, bucket creation and linking, nick
// names, unique ids, device details and the rebuild of the device list from
// the stored items.
#include <ctime>
#include <vector>

#include "operations.h"
#include "ops/devices.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

constexpr const char *k_none = "NA";
// Identifiers tried before a bucket of a device found by its items gets one.
constexpr int k_identifier_tries = 100;

std::string or_none(const std::string &v) { return v.empty() ? k_none : v; }

// The client's address without its port.
std::string peer_ip(const std::string &peer) {
    const size_t colon = peer.rfind(':');
    std::string ip = colon == std::string::npos ? peer : peer.substr(0, colon);
    if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    return ip;
}

// A text option of the request, "" when absent or "NA".
std::string text_arg(const OpSession &s, const char *name) {
    const std::string v = arg_value(*s.args, name).value_or("");
    return v == k_none ? std::string() : v;
}

// A bucket of type "O" with a fresh identifier, for a device that has stored
// items but was never registered.
std::optional<BucketRow> new_bucket(OpSession &s, std::string &err) {
    BucketRow b;
    b.bucket_type = "O";
    b.created = static_cast<int64_t>(time(nullptr));
    for (int i = 0; i < k_identifier_tries; ++i) {
        b.server_root = bucket_identifier('O', time_based_index() + i);
        err.clear();
        if (s.catalogue->add_bucket(s.account->id, b, err)) return b;
    }
    return std::nullopt;
}

// The device row of `device`; a device with stored items but no row gets one
// (in a bucket of its own), as does any device when `register_any` is set.
// Nothing (with `err`) when the device is unknown.
std::optional<DeviceRow> known_device(OpSession &s, const std::string &device, bool register_any, std::string &err) {
    std::optional<DeviceRow> d = s.catalogue->find_device(s.account->id, device, err);
    if (d || !err.empty()) return d;
    std::vector<std::string> stored;
    if (!s.catalogue->stored_devices(s.account->id, stored, err)) return std::nullopt;
    bool has_items = false;
    for (const std::string &x : stored)
        has_items = has_items || x == device;
    if (!has_items && !register_any) {
        err = "the device is not known to this account";
        return std::nullopt;
    }
    std::optional<BucketRow> b = new_bucket(s, err);
    if (!b) return std::nullopt;
    DeviceRow row;
    row.device = device;
    row.bucket_id = b->id;
    row.ip = peer_ip(s.peer);
    if (!s.catalogue->add_device(s.account->id, row, err)) return std::nullopt;
    log_event("operation", "device " + device + " registered in bucket " + b->server_root);
    return row;
}

// Runs `change` in a transaction; its error text, or "" when it was committed.
template <typename Change> std::string transaction(OpSession &s, Change change) {
    std::string err;
    if (!s.catalogue->begin(err)) return err;
    std::string refused = change(err);
    if (refused.empty() && err.empty() && s.catalogue->commit(err)) return "";
    s.catalogue->rollback();
    return refused.empty() ? (err.empty() ? std::string("the catalogue cannot be changed") : err) : refused;
}

void refuse_request(OpWire &w, const std::string &what, const std::string &reason) {
    log_event("operation", what + " refused: " + reason);
    w.put_prefixed("@ERROR: " + what + " failed, reason: " + reason);
}

// "--create-bucket": framed server root, device id, os, location, then the
// client's time. "--link-bucket": the same without the server root; the new
// device joins the bucket of the session's device.
void create_or_link(OpSession &s, OpWire &w, bool create) {
    const char *what = create ? "bucket creation" : "bucket link";
    auto field = [&] { return w.get_framed(w.get_int(), what); };
    std::optional<std::string> root;
    if (create) root = field();
    const std::optional<std::string> device = field(), os = field(), loc = field();
    w.get_longint(); // the client's clock; the bucket gets the server's time
    if ((create && !root) || !device || !os || !loc) return refuse_request(w, what, "a field cannot be decrypted");
    if ((create && !is_bucket_identifier(*root)) || !is_bucket_identifier(*device))
        return refuse_request(w, what, "invalid identifier");
    BucketRow bucket;
    const std::string refused = transaction(s, [&](std::string &err) -> std::string {
        if (create) {
            bucket.server_root = *root;
            const std::string type = text_arg(s, "bucket-type");
            bucket.bucket_type = type == "D" || type == "R" ? type : "O";
            bucket.created = static_cast<int64_t>(time(nullptr));
            if (!s.catalogue->add_bucket(s.account->id, bucket, err)) return err;
        } else {
            std::optional<DeviceRow> existing = known_device(s, s.device(), false, err);
            if (!existing) return err;
            std::optional<BucketRow> b = s.catalogue->find_bucket(existing->bucket_id, err);
            if (!b) return err.empty() ? "the bucket of this device is gone" : err;
            bucket = *b;
        }
        DeviceRow d;
        d.device = *device;
        d.bucket_id = bucket.id;
        d.nick_name = text_arg(s, "nick-name");
        d.os = *os;
        d.location = *loc == k_none ? std::string() : *loc;
        d.ip = peer_ip(s.peer);
        d.uid = text_arg(s, "uid");
        if (!s.catalogue->add_device(s.account->id, d, err)) return err;
        return "";
    });
    if (!refused.empty()) return refuse_request(w, what, refused);
    log_event("operation", std::string(create ? "bucket " : "device linked to bucket ") + bucket.server_root +
                               ": device " + *device);
    w.put_int(-1);
    if (!create) w.put_framed("/" + bucket.server_root + "/");
}

// "--nick-update" and "--update-uid" on the session's device.
void update_names(OpSession &s, OpWire &w, bool uid) {
    const char *what = uid ? "unique id update" : "nick name update";
    const std::string refused = transaction(s, [&](std::string &err) -> std::string {
        std::optional<DeviceRow> d = known_device(s, s.device(), false, err);
        if (!d) return err;
        if (uid) {
            const std::string old_uid = text_arg(s, "uid-old");
            if (!d->uid.empty() && d->uid != old_uid) return "the old unique id does not match";
            d->uid = text_arg(s, "uid");
        }
        d->nick_name = text_arg(s, "nick-name");
        return s.catalogue->update_device(*d, err) ? "" : err;
    });
    if (!refused.empty()) return refuse_request(w, what, refused);
    log_event("operation", std::string(what) + " of device " + s.device());
    w.put_int(-1);
}

} // namespace

void serve_bucket_request(OpSession &s) {
    OpWire w = s.wire();
    const std::string &op = s.args->op_name;
    if (op == "--create-bucket" || op == "--link-bucket") return create_or_link(s, w, op == "--create-bucket");
    update_names(s, w, op == "--update-uid");
}

void serve_device_list(OpSession &s) {
    OpWire w = s.wire();
    std::vector<DeviceListing> all;
    std::string err;
    if (!s.catalogue->list_devices(s.account->id, s.args->transfer.all, all, err)) {
        log_event("error", "catalogue: " + err);
        w.put_int(-3);
        w.put_text_line("@ERROR: the server cannot read its catalogue");
        return;
    }
    if (all.empty()) {
        w.put_int(-1);
        w.put_text_line("no devices in this account");
        return;
    }
    for (const DeviceListing &l : all) {
        w.put_framed(l.bucket.server_root);
        if (!l.device) {
            w.put_int(-3);
            continue;
        }
        const DeviceRow &d = *l.device;
        for (const std::string &f : {d.device, or_none(d.nick_name), or_none(d.os), or_none(d.location), or_none(d.ip),
                                     std::to_string(l.bucket.created), or_none(l.bucket.bucket_type), or_none(d.uid)})
            w.put_framed(f);
        if (s.args->transfer.all) w.put_int(l.bucket.in_trash);
    }
    w.put_int(0);
    log_event("operation", "device list: " + std::to_string(all.size()) + " entries");
}

void serve_device_update(OpSession &s) {
    OpWire w = s.wire();
    const std::string refused = transaction(s, [&](std::string &err) -> std::string {
        // A device that tells its details is registered by it.
        std::optional<DeviceRow> d = known_device(s, s.device(), true, err);
        if (!d) return err;
        if (const std::string nick = text_arg(s, "nick-name"); !nick.empty()) d->nick_name = nick;
        if (const std::string uid = text_arg(s, "uid"); !uid.empty()) d->uid = uid;
        d->ip = peer_ip(s.peer);
        return s.catalogue->update_device(*d, err) ? "" : err;
    });
    if (!refused.empty()) {
        log_event("operation", "device update of " + s.device() + " refused: " + refused);
        w.put_int(0);
        return;
    }
    log_event("operation", "device update of " + s.device());
    w.put_int(1);
    w.put_plain("SUCCESS");
}

void serve_device_list_rebuild(OpSession &s) {
    OpWire w = s.wire();
    size_t devices = 0, added = 0;
    const std::string refused = transaction(s, [&](std::string &err) -> std::string {
        std::vector<std::string> stored;
        if (!s.catalogue->stored_devices(s.account->id, stored, err)) return err;
        for (const std::string &device : stored) {
            if (device.empty()) continue; // items of sessions without a device
            ++devices;
            std::optional<DeviceRow> d = s.catalogue->find_device(s.account->id, device, err);
            if (!err.empty()) return err;
            if (d) continue;
            if (!known_device(s, device, false, err)) return err;
            ++added;
        }
        return "";
    });
    if (!refused.empty()) {
        log_event("error", "device list rebuild: " + refused);
        w.put_plain("@ERROR: the device list cannot be rebuilt, reason: " + refused + "\n");
        return;
    }
    log_event("operation", "device list rebuilt: " + std::to_string(added) + " added");
    w.put_plain("device list rebuilt: " + std::to_string(devices) + " devices with stored items, " +
                std::to_string(added) + " added\n");
}

} // namespace vomra::vomrad
