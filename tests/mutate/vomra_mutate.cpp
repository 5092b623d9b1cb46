// Runs the real client against the mutating peer (mutation_peer.h) for a
// range of seeds and reports what went wrong, by class.
//
//   vomra_mutate --client PATH [--runs N] [--first-seed S] [--timeout SECONDS] [--keep] [--verbose]
//   vomra_mutate --client PATH --baseline     each scenario unmutated: every run must succeed
//
// Every problem is printed with its seed (rerun one with --first-seed S
// --runs 1 --keep --verbose). The last line gives the figures: runs, problems
// by class, the client's exit codes, and the largest peak memory of a run.
// The exit status is 0 when no run had a problem.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "mutation_peer.h"

using namespace vomra::test::mutate;

namespace {

std::string first_line(const std::string &text) {
    const size_t nl = text.find('\n');
    return text.substr(0, nl == std::string::npos ? text.size() : nl);
}

} // namespace

int main(int argc, char **argv) {
    RunSettings settings;
    uint64_t first = 1, runs = 100;
    bool verbose = false, baseline = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--client")
            settings.client = value();
        else if (a == "--runs")
            runs = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--first-seed")
            first = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--timeout")
            settings.timeout_seconds = std::atoi(value().c_str());
        else if (a == "--keep")
            settings.keep = true;
        else if (a == "--verbose")
            verbose = true;
        else if (a == "--baseline")
            baseline = true;
        else {
            fprintf(stderr, "usage: vomra_mutate --client PATH [--runs N] [--first-seed S] [--timeout SECONDS] "
                            "[--keep] [--verbose]\n");
            return 2;
        }
    }
    if (settings.client.empty()) {
        fprintf(stderr, "vomra_mutate: --client is required\n");
        return 2;
    }

    Peer peer;
    if (baseline) {
        int failed = 0;
        for (Scenario sc : {Scenario::whole, Scenario::delta, Scenario::listing, Scenario::selector}) {
            const Built b = build_scenario(sc);
            const Outcome o = run_script(peer, b, b.script, settings, {"none"});
            const bool ok = o.problem == Problem::none && o.result.status == 0 && o.result.err.empty();
            failed += ok ? 0 : 1;
            printf("%s: status %d; %s%s%s\n", scenario_name(sc), o.result.status, problem_name(o.problem),
                   ok ? "" : "\n--- stdout\n", ok ? "" : (o.result.out + "--- stderr\n" + o.result.err).c_str());
        }
        return failed ? 1 : 0;
    }
    std::map<Problem, uint64_t> problems;
    std::map<int, uint64_t> codes;
    long peak_rss_kb = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t seed = first; seed < first + runs; ++seed) {
        const Outcome o = run_seed(peer, seed, settings);
        codes[o.result.timed_out ? -1 : o.result.status]++;
        if (o.result.max_rss_kb > peak_rss_kb) peak_rss_kb = o.result.max_rss_kb;
        if (verbose)
            printf("seed %llu: %s; status %d; %s\n--- stdout\n%s--- stderr\n%s", static_cast<unsigned long long>(seed),
                   o.mutation.c_str(), o.result.status, problem_name(o.problem), o.result.out.c_str(),
                   o.result.err.c_str());
        if (o.problem == Problem::none) continue;
        problems[o.problem]++;
        if (o.problem == Problem::server_lie) continue;
        printf("seed %llu: %s: %s; %s; status %d; %s\n", static_cast<unsigned long long>(seed),
               problem_name(o.problem), o.mutation.c_str(), o.detail.c_str(), o.result.status,
               first_line(o.result.err).c_str());
        fflush(stdout);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t total = 0;
    printf("runs %llu", static_cast<unsigned long long>(runs));
    for (Problem p : {Problem::crash, Problem::hang, Problem::escape, Problem::wrong_file, Problem::silent_loss,
                      Problem::leftover, Problem::outside}) {
        printf("  %s %llu", problem_name(p), static_cast<unsigned long long>(problems[p]));
        total += problems[p];
    }
    printf("  peak-rss %ld KiB  %.0f s\nundetectable server lies (a whole file's chunks moved, checksum made to fit): "
           "%llu\nexit codes:",
           peak_rss_kb, secs, static_cast<unsigned long long>(problems[Problem::server_lie]));
    for (const auto &[code, n] : codes)
        printf(" %s=%llu", code < 0 ? "killed" : std::to_string(code).c_str(), static_cast<unsigned long long>(n));
    printf("\n");
    return total ? 1 : 0;
}
