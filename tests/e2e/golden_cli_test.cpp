// Golden command-line cases: each folder under tests/cli/cases holds the
// arguments of one run and its expected exit status, standard output and
// standard error. VOMRA_REGEN=1 rewrites the expected files from the actual
// run after a deliberate change.
//
// Case folder:
//   args     one argument per line ("@TMP@" is the case's temporary folder,
//            which is also the working directory)
//   env      optional KEY=VALUE lines added to the environment
//   files/   optional files copied into the temporary folder first
//   code     expected exit status
//   stdout, stderr   expected texts (missing: empty); a line "@include usage"
//            stands for the whole help text kept in tests/cli/usage.txt
#include <filesystem>
#include <gtest/gtest.h>

#include "run.h"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

const std::string k_cases = std::string(VOMRA_CLI_CASES) + "/cases";
const std::string k_usage_file = std::string(VOMRA_CLI_CASES) + "/usage.txt";
const std::string k_include_usage = "@include usage\n";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    if (from.empty()) return s;
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
}

std::vector<std::string> case_names() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(k_cases))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class GoldenCli : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenCli, MatchesExpectedOutput) {
    const std::string dir = k_cases + "/" + GetParam();
    TempDir tmp;
    if (fs::exists(dir + "/files")) fs::copy(dir + "/files", tmp.path, fs::copy_options::recursive);

    std::vector<std::string> argv{VOMRAUTIL_BIN};
    for (const std::string &a : lines_of(read_file(dir + "/args"))) argv.push_back(replace_all(a, "@TMP@", tmp.path));
    RunOptions options;
    options.cwd = tmp.path;
    options.unset_env = {"KLQ_TEMP_DIR", "KLQ_PASSWORD", "KLQ_PROXY"};
    if (fs::exists(dir + "/env"))
        for (const std::string &line : lines_of(read_file(dir + "/env")))
            if (size_t eq = line.find('='); eq != std::string::npos) options.env[line.substr(0, eq)] = replace_all(line.substr(eq + 1), "@TMP@", tmp.path);

    RunResult r = run_program(argv, options);
    const std::string usage = read_file(k_usage_file);
    auto actual = [&](const std::string &text) { return replace_all(normalize_source_positions(text), tmp.path, "@TMP@"); };

    if (getenv("VOMRA_REGEN")) {
        write_file(dir + "/code", std::to_string(r.status) + "\n");
        for (auto [name, text] : {std::pair{"stdout", r.out}, std::pair{"stderr", r.err}}) {
            std::string t = replace_all(actual(text), usage, k_include_usage);
            if (t.empty()) fs::remove(dir + "/" + name);
            else write_file(dir + "/" + name, t);
        }
        return;
    }
    auto expected = [&](const char *name) {
        std::string path = dir + "/" + name;
        return fs::exists(path) ? replace_all(read_file(path), k_include_usage, usage) : std::string();
    };
    EXPECT_EQ(r.status, std::stoi(read_file(dir + "/code")));
    EXPECT_EQ(actual(r.out), expected("stdout"));
    EXPECT_EQ(actual(r.err), expected("stderr"));
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenCli, ::testing::ValuesIn(case_names()),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

} // namespace
