// A storage-server peer whose answers are mutated from a seed, for the
// client's robustness runs: the real vomrautil restores or lists against it
// over loopback, and each run is judged by what the client did and what it
// left on disk.
//
// The peer plays the server's whole side of a session as a script of typed
// fields (ints, long integers, flag bytes, byte strings), grouped in segments
// (the opening, each file-list entry, each answer, the phase ends, the
// statistics). A mutation changes the script at the field level (a value, a
// byte string, a segment dropped, repeated or swapped, a block relabelled,
// chunks swapped, the checksums made to fit again as a hostile server would)
// or the serialized bytes (bit flips, cuts, inserted and removed ranges,
// frames of the multiplexed stream damaged, dropped, repeated or swapped,
// extra messages). The script needs no answer from the client: the client's
// requests follow from the list and the local files, so the whole server
// stream is written at once and the client's bytes are read and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run.h"

namespace vomra::test::mutate {

enum class FieldKind { u8, u16, i32, i64, bytes };

struct Field {
    FieldKind kind = FieldKind::i32;
    std::string tag;
    int64_t value = 0;
    std::string bytes;
};

struct Segment {
    std::string tag; // "open", "entry", "list-end", "answer", "phase-ends", "stats"
    std::string name; // the file an entry or answer is about
    std::vector<Field> fields;
};

enum class Scenario { whole, delta, listing, selector };
const char *scenario_name(Scenario s);

struct Script {
    Scenario scenario = Scenario::whole;
    // One or more sessions, each an "open" segment (sent raw) and the
    // segments sent multiplexed after it. A restore has two: the list phase
    // (an empty file list and the restore list) and the transfer.
    std::vector<Segment> segments;
    // A hostile server computes the transfer checksum of each answer over the
    // chunks it actually sends.
    bool recompute_sums = false;
};

// What a run starts from and should end with, by name below the destination.
struct Files {
    std::map<std::string, std::string> before; // local files before the run
    std::map<std::string, std::string> after;  // the restored files
    std::vector<std::string> dirs;             // folders before the run
    std::map<std::string, int32_t> mtimes;     // times of the local files
};

struct Built {
    Script script;
    Files files;
    std::vector<std::string> args; // the client's arguments after the common ones
};

// The unmutated scenario.
Built build_scenario(Scenario s);

// One session of the script as bytes: the opening (raw) and the
// multiplexed rest.
struct Wire {
    std::string opening;
    std::string framed;
};
std::vector<Wire> serialize(const Script &s, uint64_t frame_seed);

// Deterministic random numbers.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
    bool chance(unsigned percent) { return below(100) < percent; }
};

// A mutation: its name and what it did, for the report.
struct Applied {
    std::string name;
    bool list_changed = false; // the file list itself changed: which names the client sees is open
    // Authentic chunks put in other places of a whole file, with the transfer
    // checksum made to fit: nothing the client receives can tell, since a
    // whole-file answer carries no checksum of each chunk's content.
    bool undetectable = false;
};
// Changes the script (field level) and returns what was done, or leaves it
// and returns a raw mutation to apply to the wire (raw level). The script's
// recompute_sums is the caller's choice.
struct Mutation {
    Applied applied;
    std::function<void(Wire &, Rng &)> raw; // empty for field mutations
};
Mutation pick_mutation(Script &s, Rng &rng);

// The segment and field helpers the targeted tests use.
Segment *find_segment(Script &s, const std::string &tag, const std::string &name = "");
Field *find_field(Segment &seg, const std::string &tag, size_t nth = 0);

// The peer: a loopback listener; each call serves one connection with the
// given bytes, reads the client's bytes until it closes, and returns.
class Peer {
  public:
    Peer();
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    int port() const { return port_; }
    // Serves the next connections, one session each, in a thread; wait()
    // joins it once the client has ended (sessions the client never opened
    // are not waited for).
    void serve(std::vector<Wire> sessions);
    void wait();

  private:
    int listener_ = -1;
    int port_ = 0;
    struct Worker;
    Worker *worker_ = nullptr;
};

// server_lie is no problem of the client: a wrong file that an undetectable
// mutation made (see Applied).
enum class Problem { none, crash, hang, escape, wrong_file, silent_loss, leftover, outside, server_lie };
const char *problem_name(Problem p);

struct Outcome {
    Problem problem = Problem::none;
    std::string detail;
    RunResult result;
    std::string mutation;
};

struct RunSettings {
    std::string client;      // the vomrautil binary
    int timeout_seconds = 30; // a run that takes longer is a hang
    bool keep = false;        // keep the run's folder (its path goes to standard error)
};

// One run: builds the scenario the seed picks, mutates it, serves it to the
// client and judges the outcome.
Outcome run_seed(Peer &peer, uint64_t seed, const RunSettings &settings);

// One run of a given (already mutated) script against `built`'s files.
Outcome run_script(Peer &peer, const Built &built, const Script &script, const RunSettings &settings,
                   const Applied &applied, const std::function<void(std::vector<Wire> &)> &raw = nullptr,
                   uint64_t frame_seed = 1);

} // namespace vomra::test::mutate
