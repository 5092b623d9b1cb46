// Installing for real use: "cmake --install" puts both programs and vomrad's
// systemd unit in place; the unit's command line, run as systemd would run it
// (its Environment= lines and the state directory it names), serves a session
// of the installed client.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <unistd.h>

#include "run.h"
#include "vomrad_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

// The [Service] settings of a unit file: each key with its values in order.
std::multimap<std::string, std::string> service_settings(const std::string &unit) {
    std::multimap<std::string, std::string> out;
    std::istringstream in(unit);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        const size_t eq = line.find('=');
        if (section == "[Service]" && eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// The words of an ExecStart line with ${NAME} replaced from `env`, as systemd
// splits and expands it (the unit uses neither quotes nor escapes).
std::vector<std::string> expand_command(const std::string &line, const std::map<std::string, std::string> &env) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        size_t at;
        while ((at = w.find("${")) != std::string::npos) {
            const size_t end = w.find('}', at);
            if (end == std::string::npos) break;
            const auto v = env.find(w.substr(at + 2, end - at - 2));
            EXPECT_NE(v, env.end()) << "unset variable in " << w;
            w.replace(at, end - at + 1, v == env.end() ? "" : v->second);
        }
        words.push_back(w);
    }
    return words;
}

TEST(VomradInstall, InstalledUnitServesASessionOfTheInstalledClient) {
    TempDir prefix;
    RunResult install = run_program({VOMRA_CMAKE, "--install", VOMRA_BUILD_DIR, "--prefix", prefix.path}, {.timeout_seconds = 120});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string bin = prefix / "bin";
    for (const char *program : {"vomrautil", "vomrad"})
        EXPECT_EQ(access((bin + "/" + program).c_str(), X_OK), 0) << program;
    EXPECT_TRUE(fs::exists(prefix / "lib/sysusers.d/vomrad.conf"));
    const std::string unit_path = prefix / "lib/systemd/system/vomrad.service";
    const std::string unit = read_file(unit_path);
    ASSERT_FALSE(unit.empty()) << unit_path;

    // Its own user, a state directory, the usual sandboxing.
    const auto settings = service_settings(unit);
    for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
             {"User", "vomrad"},
             {"StateDirectory", "vomrad"},
             {"NoNewPrivileges", "yes"},
             {"ProtectSystem", "strict"},
             {"ProtectHome", "yes"},
             {"PrivateTmp", "yes"},
             {"PrivateDevices", "yes"},
         }) {
        auto range = settings.equal_range(key);
        EXPECT_TRUE(range.first != range.second && range.first->second == value) << key << "=" << value;
    }
    if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
        RunResult verify = run_program({"/usr/bin/systemd-analyze", "verify", unit_path});
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    }

    // The command line systemd would run: the unit's environment, the state
    // directory systemd makes, and (as "systemctl edit" would) a free port
    // on the loopback address.
    auto exec = settings.find("ExecStart");
    ASSERT_NE(exec, settings.end());
    std::map<std::string, std::string> env;
    for (auto [it, end] = settings.equal_range("Environment"); it != end; ++it) {
        const size_t eq = it->second.find('=');
        env[it->second.substr(0, eq)] = it->second.substr(eq + 1);
    }
    ASSERT_TRUE(env.count("VOMRAD_PORT") && env.count("VOMRAD_LISTEN"));
    env["VOMRAD_PORT"] = "0";
    env["VOMRAD_LISTEN"] = "127.0.0.1";
    VomradServer server([&](const std::string &root) {
        env["STATE_DIRECTORY"] = root;
        std::vector<std::string> argv = expand_command(exec->second, env);
        EXPECT_EQ(argv.at(0), bin + "/vomrad");
        return argv;
    });
    ASSERT_TRUE(server.started());

    TempDir work;
    write_file(work / "pw", "service pw\n");
    RunResult add = run_program({bin + "/vomrad", "account", "add", "--root", server.root(), "--user", "sam",
                                 "--password-file", work / "pw"});
    ASSERT_EQ(add.status, 0) << add.err;
    RunResult created = run_program({bin + "/vomrautil", "--password-file=" + work / "pw",
                                     "--device-id=DV261234567890QZX700000000000",
                                     "--port=" + std::to_string(server.port()), "--create-dir=/docs",
                                     "sam@127.0.0.1::home/"},
                                    {.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG"}});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "folder created: /docs\n");
    EXPECT_EQ(server.stop(), 0);
    server.expect_healthy();
}

} // namespace
