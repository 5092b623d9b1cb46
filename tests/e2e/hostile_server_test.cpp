// The real client against a peer whose answers are changed on purpose, one
// case per way a broken or hostile server could once make a wrong file look
// right (or end a run in an abort): lengths and records that do not fit the
// data, answers that do not belong to the requests, entries that cannot be
// restored, lengths that cannot be allocated, numbers that cannot be added.
// Each case names the exit code, the message and what is left on disk.
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

#include "mutation_peer.h"
#include "run.h"

using namespace vomra::test;
using namespace vomra::test::mutate;

namespace {

struct Case {
    const char *name;
    Scenario scenario;
    std::function<void(Script &)> change;
    int status;
    std::string err; // a text the standard error must hold ("" : none at all)
    std::function<void(std::vector<Wire> &)> raw = nullptr;
};

// A field of the script; a case that names one the script lacks is a
// mistake of the test itself.
Field &field(Script &s, const std::string &seg, const std::string &name, const std::string &tag, size_t nth = 0) {
    Segment *sg = find_segment(s, seg, name);
    Field *f = sg ? find_field(*sg, tag, nth) : nullptr;
    if (!f) {
        fprintf(stderr, "no field %s in %s %s\n", tag.c_str(), seg.c_str(), name.c_str());
        abort();
    }
    return *f;
}

void drop_answers(Script &s, const std::vector<std::string> &names) {
    std::erase_if(s.segments, [&](const Segment &seg) {
        return seg.tag == "answer" && std::find(names.begin(), names.end(), seg.name) != names.end();
    });
}

void run_case(const Case &c) {
    SCOPED_TRACE(c.name);
    Peer peer;
    Built built = build_scenario(c.scenario);
    Script script = built.script;
    script.recompute_sums = true; // a hostile server makes its checksums fit
    c.change(script);
    RunSettings settings;
    settings.client = VOMRAUTIL_BIN;
    const Outcome o = run_script(peer, built, script, settings, {c.name}, c.raw);
    EXPECT_EQ(o.result.status, c.status) << o.result.err;
    if (c.err.empty())
        EXPECT_EQ(o.result.err, "");
    else
        EXPECT_NE(o.result.err.find(c.err), std::string::npos) << o.result.err;
    // No file looks restored but holds other bytes, nothing is left behind,
    // and a run that reports no failure restored everything.
    EXPECT_EQ(o.problem, Problem::none) << problem_name(o.problem) << ": " << o.detail;
}

} // namespace

TEST(HostileServer, LengthsThatDoNotFitTheDataAreRefused) {
    const Case cases[] = {
        {"a deflated chunk announced as stored", Scenario::whole,
         [](Script &s) { field(s, "answer", "d/b70000", "ans.clen").value = 0; }, 23,
         "invalid data chunk 1 for d/b70000: "},
        {"the same with fill", Scenario::whole,
         [](Script &s) { field(s, "answer", "d/b70000", "ans.clen").value = -15; }, 23,
         "invalid data chunk 1 for d/b70000: "},
        {"a block record announcing a stored chunk", Scenario::delta,
         [](Script &s) { field(s, "answer", "d/big", "rec.clen", 1).value = 0; }, 23,
         "bytes for block 1 of 32768 bytes [receiver]"},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST(HostileServer, BlockRecordsAndTokensMustTileTheFile) {
    const Case cases[] = {
        {"block 0 one byte later", Scenario::delta,
         [](Script &s) { field(s, "answer", "d/big", "rec.offset", 0).value = 1; }, 23,
         "invalid block offset 1 for d/big [receiver]"},
        {"block 1's chunk named as the held block 0", Scenario::delta,
         [](Script &s) { field(s, "answer", "d/big", "tok.block", 0).value = -1; }, 23,
         "invalid block token 0 for d/big: the client holds that block [receiver]"},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST(HostileServer, AnswersMustBelongToTheRequests) {
    const Case cases[] = {
        {"an answer carrying another file's index", Scenario::whole,
         [](Script &s) {
             field(s, "answer", "d/b70000", "ans.ndx").value = field(s, "answer", "d/b32768", "ans.ndx").value;
         },
         23, "invalid answer for d/b32768: it was not requested [receiver]\nno answer for d/b70000 [receiver]"},
        {"an answer left out", Scenario::whole,
         [](Script &s) { drop_answers(s, {"d/one"}); },
         23, "no answer for d/one [receiver]"},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST(HostileServer, EntriesThatCannotBeRestoredFailTheRun) {
    const Case cases[] = {
        // The files after it repeat its mode; the server answers only what
        // the client asks for.
        {"a block device", Scenario::whole,
         [](Script &s) {
             field(s, "entry", "d/b32768", "entry.mode").value = 060660;
             drop_answers(s, {"d/b32768", "d/b70000", "d/empty", "d/one"});
         },
         23, "some files could not be transferred"},
        {"no file type", Scenario::whole,
         [](Script &s) {
             field(s, "entry", "d/b32768", "entry.mode").value = 0;
             drop_answers(s, {"d/b32768", "d/b70000", "d/empty", "d/one"});
         },
         23, "some files could not be transferred"},
        {"no file type, and data sent for it", Scenario::whole,
         [](Script &s) { field(s, "entry", "d/b32768", "entry.mode").value = 0; }, 2,
         "received request to transfer non-regular file: 1 [receiver]"},
        // A zero flag byte ends the list early: what follows is no list end.
        {"the first entry's flag byte 0", Scenario::whole,
         [](Script &s) {
             Segment *first = nullptr;
             for (Segment &seg : s.segments)
                 if (seg.tag == "entry" && !first) first = &seg;
             find_field(*first, "entry.flags")->value = 0;
         },
         12, "invalid io-error flags 0x10 after the file list [receiver]"},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST(HostileServer, AnnouncedLengthsAreNotAllocated) {
    const Case cases[] = {
        {"an acceptance int of 2^31-1", Scenario::listing,
         [](Script &s) { field(s, "open", "", "open.accept", 0).value = 0x7FFFFFFF; }, 5,
         "the server announced a refusal text of 2147483647 bytes (at most 5119)"},
        {"a refusal text of a message's length", Scenario::listing,
         [](Script &s) {
             Field &f = field(s, "open", "", "open.accept", 1);
             f.value = 10;
             Segment &open = *find_segment(s, "open");
             open.fields.insert(open.fields.begin() + 5, Field{FieldKind::bytes, "open.text", 0, "@ERROR: no"});
         },
         5, "@ERROR: no\n"},
        {"a key-type line that ends at its colon", Scenario::listing, [](Script &) {}, 0, "",
         [](std::vector<Wire> &w) {
             const size_t ok = w[0].opening.find("@VOMRAD: OK\n");
             w[0].opening.insert(ok, "@VOMRAD KEY TYPE:\n");
         }},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST(HostileServer, LengthsNearTheLimitDoNotOverflow) {
    const Case cases[] = {
        {"a listing of files of 2^63-1 bytes", Scenario::listing,
         [](Script &s) {
             for (Segment &seg : s.segments)
                 if (seg.tag == "entry") find_field(seg, "entry.length")->value = INT64_MAX;
         },
         0, ""},
        {"a restore of a file of 2^63-1 bytes", Scenario::whole,
         [](Script &s) { field(s, "entry", "d/b70000", "entry.length").value = INT64_MAX; }, 23,
         "incomplete answer for d/b70000: 70000 of 9223372036854775807 bytes arrived [receiver]"},
        {"a delta restore of a file of 2^63-1 bytes", Scenario::delta,
         [](Script &s) { field(s, "entry", "d/big", "entry.length").value = INT64_MAX; }, 23,
         "invalid block list for d/big: its blocks cover 100000 of 9223372036854775807 bytes [receiver]"},
        {"statistics of 2^63-1 bytes", Scenario::listing,
         [](Script &s) {
             for (Field &f : find_segment(s, "stats")->fields)
                 f.value = INT64_MAX;
         },
         0, ""},
    };
    for (const Case &c : cases)
        run_case(c);
}
