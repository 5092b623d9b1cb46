/*
 * Turns the delete, trash and attribute options of a listing transfer into calls on one ItemTree.
 * Each name is changed and committed separately, so a refusal in the middle leaves earlier changes
 * in place and later names still get their turn. Files freed by the changes are removed once,
 * after the loop, and only then do the closing list, the counts and the statistics go to the
 * client.
 */
#include "item_changes.h"

#include <csignal>
#include <ctime>
#include <unistd.h>

#include "item_tree.h"
#include "transfer/flist_wire.h"
#include "transfer/wire.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

// The attribute a listing transfer sets, and its name in the reports.
struct AttributeChange {
    ItemText which;
    std::string value;
    const char *what;
};

// When several attributes are given, the first test that matches wins and the others are ignored.
std::optional<AttributeChange> attribute_change(const TransferArgs &t) {
    if (t.attrib_ornt) return AttributeChange{ItemText::ornt, *t.attrib_ornt, "orientation"};
    if (t.attrib_star) return AttributeChange{ItemText::star, *t.attrib_star, "star"};
    if (t.attrib_desc) return AttributeChange{ItemText::gen, *t.attrib_desc, "description"};
    return std::nullopt;
}

// The statistics of a run that moved no file data.
void send_stats(TransferRun &run) {
    PeerStream &ps = *run.ps;
    ps.put_longint(ps.bytes_in());
    // Bytes still waiting in the stream are added, because they belong to this run although they
    // have not been written yet.
    ps.put_longint(ps.bytes_out() + static_cast<int64_t>(ps.pending()));
    ps.put_longint(0);
    if (run.protocol() >= 29) {
        ps.put_longint(1);
        ps.put_longint(1);
    }
}

} // namespace

bool item_change_requested(const TransferArgs &t) { return t.clear_items != 0 || attribute_change(t).has_value(); }

void run_item_changes(TransferRun &run, const std::vector<std::string> &names) {
    ItemTree tree(*run.tc->catalogue, run.tc->cfg->root, run.account(), run.device());
    tree.checkpoint = [&run](TreeStage stage, const std::string &path) {
        const Fault kind = stage == TreeStage::before_commit ? Fault::stop_before_commit : Fault::stop_after_commit;
        if (!run.fault(kind, path)) return;
        log_event("operation", std::string("fault: killed ") +
                                   (stage == TreeStage::before_commit ? "before" : "after") + " the commit for " + path);
        // SIGKILL lets no destructor or rollback run, so the process stops exactly at the chosen
        // side of the commit.
        kill(getpid(), SIGKILL);
    };
    const std::optional<AttributeChange> attribute = attribute_change(run.t());
    int32_t io_error = 0, changed = 0;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (const std::string &name : names) {
        const std::string path = item_path_of(run.base, name);
        TreeResult r;
        if (attribute) {
            r = tree.set_text(path, attribute->which, attribute->value);
        } else {
            switch (run.t().clear_items) {
            case 2:
                r = tree.delete_to_trash(path, now);
                break;
            case 3:
                r = tree.move_back(path);
                break;
            case 4:
                // If item_path_of gives an empty path, the name itself is passed on. ItemTree
                // takes a name of slashes alone as the whole device.
                r = tree.empty_trash(path.empty() ? name : path);
                break;
            default:
                r = tree.delete_empty_folders(path.empty() ? name : path);
                break;
            }
        }
        if (!r.ok) {
            io_error |= 1;
            run.text(MSG_ERROR, "ERROR: " + name + ": " + r.reason + "\n");
            log_event("report", name + ": " + r.reason);
            continue;
        }
        for (const ItemRow &item : r.items) {
            // Counts reported rows, not catalogue rows: a folder deleted with 20 items below it
            // adds 1.
            ++changed;
            if (attribute)
                run.text(MSG_INFO, std::string(attribute->what) + " set: " + item.path + "\n");
            else
                run.text(MSG_DELETED, item.is_dir ? item.path + "/" : item.path);
        }
    }
    // The freed chunks of the removed versions go now that the rows are gone.
    std::string err;
    // A failing sweep is only logged, since the changes themselves are committed by now.
    if (sweep_removals(*run.tc->catalogue, run.tc->cfg->root, run.account(), err) < 0)
        log_event("error", "sweep: " + err);
    std::string end;
    EntryPrev prev;
    encode_list_end(end, prev);
    run.ps->put(end);
    run.ps->put_int(io_error);
    run.ps->put_int(changed);
    send_stats(run);
    run.ps->drain();
    run.ps->wait_close(run.tc->cfg->session_timeout);
}

} // namespace vomra::vomrad
